#include "AgentProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "LockHolder.h"
#include "TempDir.h"

namespace {

using Running = AgentProbe::Running;

TEST(AgentProbe, NoPidFileMeansNotRunning) {
  TempDir dir;
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kNo);
  EXPECT_NE(state.detail.find("no pid file"), std::string::npos) << state.detail;
}

TEST(AgentProbe, HeldLockMeansRunningWithPidAndStartTime) {
  TempDir dir;
  const time_t before = time(nullptr);
  LockHolder agent(dir / "kolvaneclient.pid");
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kYes);
  EXPECT_EQ(state.pid, agent.pid());
  // The stand-in is not kolvaneclient, so the time is the pid file's.
  EXPECT_GE(state.since, before - 1);
  EXPECT_LE(state.since, time(nullptr) + 1);
}

TEST(AgentProbe, StartTimeComesFromProcForTheAgentOnly) {
  // A /proc of two processes: 10 is kolvaneclient, started 500 ticks after
  // boot; 11 is something else.
  TempDir proc;
  mkdir((proc / "10").c_str(), 0755);
  mkdir((proc / "11").c_str(), 0755);
  WriteFile(proc / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  std::string fields = "10 (kolvaneclient) S";
  for (int n = 4; n <= 21; ++n) fields += " 0";
  fields += " 500 0 0\n";
  WriteFile(proc / "10/stat", fields);
  WriteFile(proc / "10/comm", "kolvaneclient\n");
  WriteFile(proc / "11/stat", fields);
  WriteFile(proc / "11/comm", "sleep\n");
  EXPECT_EQ(AgentProbe::StartTime(10, proc.path()), 1700000000 + 500 / sysconf(_SC_CLK_TCK));
  EXPECT_EQ(AgentProbe::StartTime(11, proc.path()), 0);
}

TEST(AgentProbe, FileLeftByAnEndedAgentMeansNotRunning) {
  TempDir dir;
  LockHolder agent(dir / "kolvaneclient.pid");
  agent.Release();
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kNo);
  EXPECT_NE(state.detail.find("left by an agent that has ended"), std::string::npos);
  // The probe let go of its own lock: an agent can take the file at once.
  LockHolder next(dir / "kolvaneclient.pid");
  EXPECT_EQ(AgentProbe::Probe(dir / "kolvaneclient.pid").running, Running::kYes);
}

TEST(AgentProbe, PidFileWithoutAPidStillTellsRunning) {
  TempDir dir;
  LockHolder agent(dir / "kolvaneclient.pid");
  // An agent between taking its lock and writing its pid.
  ASSERT_EQ(truncate((dir / "kolvaneclient.pid").c_str(), 0), 0);
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kYes);
  EXPECT_EQ(state.pid, 0);
  EXPECT_NE(state.since, 0);  // the file's time, then
}

TEST(AgentProbe, StartTimeOfAnUnknownProcessIsUnknown) {
  EXPECT_EQ(AgentProbe::StartTime(999999999, "/proc"), 0);
  TempDir dir;
  EXPECT_EQ(AgentProbe::StartTime(getpid(), dir.path()), 0);
}

}  // namespace
