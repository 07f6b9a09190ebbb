#include "AgentProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "AgentStandIn.h"
#include "TempDir.h"

namespace {

using Running = AgentProbe::Running;

TEST(AgentProbe, NoPidFileMeansNotRunning) {
  TempDir dir;
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kNo);
  EXPECT_NE(state.detail.find("no pid file"), std::string::npos) << state.detail;
}

TEST(AgentProbe, AKolvaneclientProcessOfThePidMeansRunningWithItsStartTime) {
  TempDir dir;
  const time_t before = time(nullptr);
  AgentStandIn agent(dir / "kolvaneclient.pid");
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kYes) << state.detail;
  EXPECT_EQ(state.pid, agent.pid());
  // From /proc, whose start times are whole seconds after boot.
  EXPECT_GE(state.since, before - 2);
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

TEST(AgentProbe, APidFileThatNamesNoRunningAgentMeansNotRunning) {
  struct Case {
    const char* name;
    std::string text;
    const char* detail;
  };
  TempDir dir;
  const std::string path = dir / "kolvaneclient.pid";
  long ended = 0;
  {
    AgentStandIn agent(path);
    ended = agent.pid();
  }
  const Case cases[] = {
      {"left by an agent that has ended", std::to_string(ended) + "\n",
       "left by an agent that has ended"},
      // A pid that names a process of another name: a reused pid.
      {"another program's pid", std::to_string(getpid()) + "\n",
       "left by an agent that has ended"},
      {"no pid", "", "names no process"},
      {"not a pid", "kolvaneclient\n", "names no process"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    const AgentProbe::State state = AgentProbe::Probe(path);
    EXPECT_EQ(state.running, Running::kNo) << c.name;
    EXPECT_NE(state.detail.find(c.detail), std::string::npos) << c.name << ": " << state.detail;
  }
}

// Something other than a file at the path: the probe answers at once and
// says so, instead of waiting for a writer that never comes.
TEST(AgentProbe, AFifoInPlaceOfThePidFileIsReportedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "kolvaneclient.pid").c_str(), 0644), 0);
  const AgentProbe::State state = AgentProbe::Probe(dir / "kolvaneclient.pid");
  EXPECT_EQ(state.running, Running::kUnknown);
  EXPECT_NE(state.detail.find("not a regular file"), std::string::npos) << state.detail;
}

TEST(AgentProbe, StartTimeOfAnUnknownProcessIsUnknown) {
  EXPECT_EQ(AgentProbe::StartTime(999999999, "/proc"), 0);
  TempDir dir;
  EXPECT_EQ(AgentProbe::StartTime(getpid(), dir.path()), 0);
}

}  // namespace
