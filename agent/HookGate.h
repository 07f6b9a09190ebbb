#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ConnectionFilter.h"
#include "LoopbackPeer.h"

// Admits to the hook port only connections whose peer socket belongs to one
// of the print system's users (configuration key hook_users). Every other
// local user can reach the port, and would otherwise charge or withdraw jobs
// in anyone's name. A refused connection is closed by the accept loop
// without a reply and counted; refusals are summarised in the events log at
// most once a minute (count and last uid), so a flood cannot fill it.
// Used by the accept loop's thread only; `refused` may be read anywhere.
class HookGate : public ConnectionFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kReportInterval{1};

  HookGate();

  bool Admit(int fd) override;
  int DueInMs() override;
  void Due() override;

  // The users allowed, by uid; set before the accept loop starts.
  std::vector<uid_t> allowed;
  // Writes one summary to the events log; set before the accept loop starts.
  std::function<void(const std::string&)> report;
  // The peer's owner (LoopbackPeer by default) and the time; tests replace
  // them. The lookup returns false for an unknown owner, throws an Error*
  // when it cannot ask.
  std::function<bool(int fd, uid_t& uid)> lookup;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // Connections refused since start.
  std::atomic<unsigned long> refused{0};

 private:
  // Counts one refusal of `uid` (-1: unknown) and summarises when due.
  void Refuse(long uid);
  void Summarise();

  LoopbackPeer peer;
  unsigned long pending = 0;
  long lastUid = -1;
  // The last failure to ask the kernel since the last summary, if any.
  std::string lastFailure;
  bool reportedOnce = false;
  Clock::time_point lastReport;
};
