#pragma once

#include <ctime>
#include <string>

// Whether the agent runs, told by its pid file: the agent holds an exclusive
// flock on it for its whole life and writes "<pid>\n" into it. A file that no
// one holds was left by an agent that has gone.
//
// The probe asks for a shared lock without waiting and lets go of it at
// once, so it never blocks and never holds up an agent that is starting.
// Needs only read access to the file (mode 0644). Any thread.
class AgentProbe {
 public:
  enum class Running { kYes, kNo, kUnknown };
  struct State {
    Running running = Running::kUnknown;
    long pid = 0;      // 0 when the file holds none
    time_t since = 0;  // when the process started; 0 unknown
    // Why the answer is no or unknown: "no pid file", "open: Permission
    // denied", ...
    std::string detail;
  };

  // `procRoot` is where process information is read ("/proc").
  static State Probe(const std::string& pidFile, const std::string& procRoot = "/proc");
  // The start time of process `pid` from procRoot, or 0 when it cannot be
  // read (a process in another pid namespace, /proc mounted with hidepid) or
  // is not kolvaneclient's.
  static time_t StartTime(long pid, const std::string& procRoot);
};
