#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "AgentProbe.h"
#include "ConfigCheck.h"
#include "CtlPaths.h"
#include "DamagedAck.h"
#include "EventsTail.h"
#include "HookPortProbe.h"
#include "KeptJobs.h"
#include "ServerProbe.h"

// Everything `kolvanectl status` tells about one workstation, gathered once,
// with its verdict in the convention monitoring tools read: 0 healthy,
// 1 something to look at (jobs waiting, the server out of reach, a damaged
// record already acknowledged, a questionable configuration), 2 no job can be
// accounted as it should: the agent is not running, its configuration is
// unusable, hook_users leaves out root (the backend's user), the hook port is
// not the agent's, or damaged records came that nobody has acknowledged yet.
// What this user may not read is listed and does not change the verdict.
// Used by one thread.
class StatusReport {
 public:
  enum Level { kHealthy = 0, kWarning = 1, kCritical = 2 };
  static constexpr size_t kEventCount = 5;

  // Gathers the report; takes at most the connection time limit of `paths`.
  static StatusReport Gather(const CtlPaths& paths);

  Level Verdict() const;
  // The reasons for the verdict, one short line each, the critical first.
  std::vector<std::string> Reasons() const;
  // The critical ones alone.
  std::vector<std::string> CriticalReasons() const;
  // What could not be read, one line each ("path: open: Permission denied").
  std::vector<std::string> NotRead() const;

  void WriteText(std::ostream& out) const;
  void WriteJson(std::ostream& out) const;

  time_t now = 0;
  AgentProbe::State agent;
  ConfigCheck::Report config;
  bool serverChecked = false;
  ServerProbe::Result server;
  // Checked with a usable configuration (it names the port).
  bool hookPortChecked = false;
  HookPortProbe::Result hookPort;
  KeptJobs::File jobs;
  KeptJobs::File damaged;
  DamagedAck::State damagedAck;
  EventsTail::Result events;
};
