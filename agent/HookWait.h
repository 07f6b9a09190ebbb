#pragma once

#include <chrono>
#include <string>

// Whether the printing hook that sent a job request still waits for its
// verdict. A hook that has given up (closed its connection, or whose wait
// has run out) reruns the job or drops it; a request of its sent to the
// server all the same would be charged for a print that either never happens
// or is charged again on the rerun. The receiver asks before it hands the
// job on, the sender again right before the job leaves for the server.
//
// A plain value: `fd` is not owned here (the request record keeps a
// duplicate of the hook's connection and closes it). Any thread.
struct HookWait {
  using Clock = std::chrono::steady_clock;

  // The hook's connection; -1 when there is none to ask.
  int fd = -1;
  // When the hook stops waiting: its connection's accept plus the hook's
  // wait for a reply.
  Clock::time_point deadline = Clock::time_point::max();

  // True when the hook has ended its connection (an orderly end, a reset or
  // an error), or when less than `margin` is left before `deadline`. Never
  // throws: a connection that cannot be asked counts as open.
  bool Gone(Clock::duration margin = Clock::duration::zero()) const;

  // The events-log line for a job request dropped because its hook had gone:
  // names the job (its job id, user and printer fields).
  static std::string DroppedText(const std::string& request);
};
