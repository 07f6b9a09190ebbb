// The agent's orderly stop on SIGTERM, end to end: the real kolvaneclient in
// its sandbox, the simulated accounting server held mid-answer by a latch
// (a FIFO it reads from before it answers), and the hook's raw bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HookTest.h"
#include "TempDir.h"

namespace {

const char kConfig[] = "server=127.0.0.1\nport=7000\n";
const char kStopping[] =
    ":AppBase:stopping: no more hook connections; waiting for the exchanges under way...\n";
const char kStopped[] = ")\tAgente parado (SIGTERM): as trocas em andamento terminaram.\n";

std::string StoredJob(int sent, const std::string& request) {
  std::string record(2049, '\0');
  record[0] = static_cast<char>(sent);
  record.replace(1, request.size(), request);
  return record;
}

class StopTest : public HookTest {
 protected:
  // The FIFO the server reads before its first ACC answer: /var/log/answer
  // inside the sandbox.
  std::string MakeLatch() {
    const std::string latch = sandbox.dir() / "log/answer";
    EXPECT_EQ(0, mkfifo(latch.c_str(), 0600)) << strerror(errno);
    return "ACC@1=/var/log/answer";
  }
  // Lets the held answer go. The FIFO stays open until the agent has
  // stopped (so long after the server took the byte): closed earlier, the
  // byte could go with it unread.
  void Release() {
    const int fd = open((sandbox.dir() / "log/answer").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, write(fd, "x", 1));
    EXPECT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), kStopped));
    close(fd);
  }
  // SIGTERM to the detached agent, and the wait until it has stopped
  // accepting.
  void Terminate() {
    ASSERT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 1; }));
    agent = sandbox.ProcessId("kolvaneclient");
    ASSERT_GT(agent, 0);
    ASSERT_EQ(0, kill(agent, SIGTERM));
    ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), kStopping));
  }
  // The detached agent's end, once it has come: exit status 0, no signal.
  void ExpectCleanExit() {
    ASSERT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 0; }));
    bool found = false;
    for (const AgentSandbox::Ended& one : sandbox.EndedProcesses()) {
      if (one.pid == sandbox.StartedPid()) continue;  // the starter, gone at the detach
      if (one.signalled || one.code != 0) continue;
      found = true;
    }
    EXPECT_TRUE(found) << "no clean exit among the ended processes";
    EXPECT_NE(std::string::npos, Log().find(kStopped)) << Log();
  }

  int agent = -1;
};

// A hook whose job is on the wire when the stop comes gets its verdict: the
// agent neither drops the answer it waits for (the server has charged the
// job) nor accepts new hooks meanwhile, and then exits 0.
TEST_F(StopTest, AJobOnTheWireIsAnsweredBeforeTheAgentExitsZero) {
  StartAgent(kConfig, {"--await-fifo", MakeLatch()});
  const int hook = sandbox.Connect(7002);
  ASSERT_GE(hook, 0);
  Send(hook, "ACC\t5\talice\tlp0\t1\t1\tws01\tdoc\n");
  ASSERT_TRUE(sandbox.WaitFor(
      [&] { return sandbox.ServerRecord().find("\t5\talice") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(Terminate());
  EXPECT_LT(sandbox.Connect(7002), 0) << "a new hook is refused while stopping";
  ASSERT_NO_FATAL_FAILURE(Release());
  EXPECT_EQ("0\t1\t\n", ReadToEnd(hook));
  ExpectCleanExit();
}

// A replayed job answered during the stop is marked sent before the agent
// exits: the next start replays only what is left, and nothing twice.
TEST_F(StopTest, AReplayAnsweredDuringTheStopIsNotReplayedAgain) {
  WriteFile(sandbox.LogFile("jobs.log"),
            StoredJob(0, "ACC\tjobA\tuser\n") + StoredJob(0, "ACC\tjobB\tuser\n"));
  StartAgent(kConfig, {"--await-fifo", MakeLatch()});
  ASSERT_TRUE(
      sandbox.WaitFor([&] { return sandbox.ServerRecord().find("jobA") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(Terminate());
  ASSERT_NO_FATAL_FAILURE(Release());
  ExpectCleanExit();
  const std::string jobs = ReadFile(sandbox.LogFile("jobs.log"));
  ASSERT_EQ(2u * 2049u, jobs.size());
  EXPECT_EQ(1, jobs[0]) << "the answered replay is marked";
  EXPECT_EQ(0, jobs[2049]) << "the next one was not begun";
  sandbox.Stop();

  StartAgent(kConfig);
  ASSERT_TRUE(sandbox.WaitFor([&] { return !FileExists(sandbox.LogFile("jobs.log")); }, 15000));
  const std::string record = sandbox.ServerRecord();
  EXPECT_EQ(1u, Count(record, "\tjobA\t")) << record;
  EXPECT_EQ(1u, Count(record, "\tjobB\t")) << record;
  sandbox.Stop();
}

}  // namespace
