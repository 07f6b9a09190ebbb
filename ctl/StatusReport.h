#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "AgentProbe.h"
#include "ConfigCheck.h"
#include "CtlPaths.h"
#include "EventsTail.h"
#include "KeptJobs.h"
#include "ServerProbe.h"

// Everything `kolvanectl status` tells about one workstation, gathered once,
// with its verdict in the convention monitoring tools read: 0 healthy,
// 1 something to look at (jobs waiting, the server out of reach, a damaged
// record, a questionable configuration), 2 the agent is not running or its
// configuration is unusable. What this user may not read is listed and does
// not change the verdict. Used by one thread.
class StatusReport {
 public:
  enum Level { kHealthy = 0, kWarning = 1, kCritical = 2 };
  static constexpr size_t kEventCount = 5;

  // Gathers the report; takes at most the connection time limit of `paths`.
  static StatusReport Gather(const CtlPaths& paths);

  Level Verdict() const;
  // The reasons for the verdict, one short line each.
  std::vector<std::string> Reasons() const;
  // What could not be read, one line each ("path: open: Permission denied").
  std::vector<std::string> NotRead() const;

  void WriteText(std::ostream& out) const;
  void WriteJson(std::ostream& out) const;

  time_t now = 0;
  AgentProbe::State agent;
  ConfigCheck::Report config;
  bool serverChecked = false;
  ServerProbe::Result server;
  KeptJobs::File jobs;
  KeptJobs::File damaged;
  EventsTail::Result events;
};
