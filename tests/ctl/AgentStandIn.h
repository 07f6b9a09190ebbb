#pragma once

#include <sys/types.h>

#include <string>

// A stand-in for the running agent: a child process named kolvaneclient (as
// /proc shows it) that writes "<pid>\n" into `path` as the agent does,
// listens on the hook port `hookPort` (all IPv4 addresses, as the agent; 0:
// none) and lives until the stand-in is destroyed (or Release).
class AgentStandIn {
 public:
  explicit AgentStandIn(const std::string& path, int hookPort = 7002);
  ~AgentStandIn();
  AgentStandIn(const AgentStandIn&) = delete;
  AgentStandIn& operator=(const AgentStandIn&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the child; the file stays.
  void Release();

 private:
  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives while this pipe end is open
};
