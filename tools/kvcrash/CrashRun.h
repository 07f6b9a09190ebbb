#pragma once

#include <sys/types.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "CrashLedger.h"
#include "CrashOptions.h"
#include "HookClients.h"

namespace kvcrash {

// One crash run inside the sandbox: the simulated server and the agent as
// child processes (the harness is their subreaper, so the detached agent is
// its child too), the hooks, the random kills, the final drain, and the
// ledger's verdict. Every wait for a condition sleeps on an event (a child's
// end through a pidfd, a readiness pipe, inotify on the log directories)
// and is bounded; only the kill moments come from random delays.
//
// Used by one thread; the hooks run on their own.
class CrashRun {
 public:
  explicit CrashRun(const CrashOptions& options);
  // Kills whatever the run still has running.
  ~CrashRun();
  CrashRun(const CrashRun&) = delete;
  CrashRun& operator=(const CrashRun&) = delete;

  // The whole run; returns the exit status (see kUsage) after printing the
  // figures.
  int Run();

 private:
  bool Prepare(std::string& error);
  bool StartServer(std::string& error);
  void StopServer(const char* marker);
  bool StartAgent(std::string& error);
  // One agent life: starts the agent if it is down, and lets it live a
  // random while, in which the server may change state once.
  bool Live(std::string& error);
  // The late-answer phase (--late-answer-ms).
  bool LateAnswer(std::string& error);
  enum class Drain { kDrained, kStalled, kTimeUp };
  // Waits until the jobs file is gone; kStalled when the server reads
  // nothing for `stallSeconds` before that, kTimeUp after --time-limit.
  Drain WaitDrained(unsigned stallSeconds);
  // Kills the agent, waits until it is gone and the server has read all it
  // sent, notes its jobs file, then writes `marker` to the journal.
  bool KillAgent(const char* marker, std::string& error);
  // Sleeps `milliseconds`: the random moments between kills.
  void Pause(unsigned milliseconds);
  // Appends one line to the journal.
  void Mark(const std::string& line);
  // Reads the journal's new lines, keeping the server's open connections.
  void FollowJournal();
  // The server has served every connection it accepted, and none waits.
  bool ServerIdle();

  const CrashOptions options;
  std::mt19937_64 random;
  CrashLedger ledger;
  HookClients* hooks = nullptr;

  int journalFd = -1;    // appending
  int journalRead = -1;  // following
  std::string journalTail;
  std::set<long> openConnections;

  pid_t serverPid = -1;
  int serverInstance = 0;
  pid_t agentPid = -1;
  int agentPidFd = -1;
  int agentInstance = 0;
  // Broken invariants of the stop mode found while the run goes on.
  std::vector<std::string> stopFailures;
  // Where the run's time went, in seconds.
  double startTime = 0, killTime = 0;
};

}  // namespace kvcrash
