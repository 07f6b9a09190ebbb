#pragma once

#include <ctime>
#include <string>

// Whether the agent runs, told by its pid file ("<pid>\n", written whole by
// the agent once it holds its lock) and /proc: the pid must name a running
// process called kolvaneclient. A file whose pid names none was left by an
// agent that has gone.
//
// The probe takes no lock and opens nothing but regular files without
// blocking, so it can never hold up an agent that is starting, whoever runs
// it. Needs only read access to the file (mode 0644) and to /proc. Any
// thread.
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
  // Whether process `pid` in procRoot is called kolvaneclient.
  static bool IsAgent(long pid, const std::string& procRoot);
};
