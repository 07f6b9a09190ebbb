// The sender thread against the simulated accounting server: registration,
// job exchanges, failures and the offline switch.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "AgentCore.h"
#include "SimServer.h"
#include "TestHooks.h"

namespace {

const char kCannotConnect[] =
    "\tNão foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.\n";

struct Job {
  bool timedOut = false;
  long jobId = 0;
  short status = 0;
  CString message;
};

Job Account(AppBase& app, const std::string& fields, unsigned long timeout = 10000) {
  static CEvent event;  // one event for all requests, as the receiver has
  Job job;
  CString request(HookRequest(fields));
  job.timedOut = app.AddClientJob(event, timeout, request, job.jobId, job.status, job.message, false);
  return job;
}

TEST(SenderTest, RegistersAtOnceAndSendsJobsWithTheRegistrationIdentifier) {
  SimServer server(7000, {"--first-reg-id", "17", "--first-job-id", "40", "--message", "Ok"});
  AgentCore core;
  core.app->Register();
  core.StartSender();
  ASSERT_TRUE(server.WaitForRecord("REG\t4\tws01\n"));
  const Job job = Account(*core.app, "u1\tfile.pdf\t3");
  EXPECT_FALSE(job.timedOut);
  EXPECT_EQ(0, job.status);
  EXPECT_EQ(40, job.jobId);
  EXPECT_EQ("Ok", job.message);
  core.app->deleteServerJob("DEL\t40\tu1\n");
  ASSERT_TRUE(server.WaitForRecord("DEL\t40\tu1\n"));
  EXPECT_EQ("REG\t4\tws01\nACC\t17\tu1\tfile.pdf\t3\t0\nDEL\t40\tu1\n", server.Record());
  EXPECT_TRUE(core.app->offlineState.Online());
}

TEST(SenderTest, UnreachableServerGivesStatusThreeOneRegistrationAttemptAndGoesOffline) {
  AgentCore core;  // nothing listens on 7000
  core.app->syncRetryInterval = 60000;  // the run it starts stays in its first pause
  core.StartSender();
  const Job job = Account(*core.app, "u1");
  EXPECT_FALSE(job.timedOut);
  EXPECT_EQ(3, job.status);
  EXPECT_FALSE(core.app->offlineState.Online());
  const std::string log = core.EventsLog();
  // The failed connect itself goes through the reporting hook (in the agent,
  // into the same events log).
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  size_t attempts = 0;
  for (size_t at = log.find(kCannotConnect); at != std::string::npos;
       at = log.find(kCannotConnect, at + 1))
    ++attempts;
  EXPECT_EQ(1u, attempts) << "one registration attempt, no job message: " << log;
}

TEST(SenderTest, RefusedRegistrationKeepsItsIdentifierAndGoesOffline) {
  SimServer server(7000, {"--status", "REG@1=2", "--first-reg-id", "23"});
  AgentCore core;
  core.app->syncRetryInterval = 60000;
  core.app->Register();
  core.StartSender();
  const Job job = Account(*core.app, "u1");
  EXPECT_EQ(0, job.status);
  EXPECT_FALSE(core.app->offlineState.Online()) << "a refused registration takes the agent offline";
  EXPECT_NE(std::string::npos, core.EventsLog().find("\tFalha no servidor Kolvane.\n"));
  EXPECT_EQ("REG\t4\tws01\nACC\t23\tu1\t0\n", server.Record())
      << "the refused registration's identifier is used without registering again";
}

// Right before a hook's job leaves, the sender asks whether the hook still
// waits: one that closed its connection, or whose wait is over, gets no
// charge. The job is dropped unsent (no registration either), and the
// caller learns why; the next job goes out as usual.
TEST(SenderTest, AJobWhoseHookHasGoneIsDroppedUnsent) {
  struct Case {
    const char* name;
    bool hookCloses;
    bool waitOver;
  };
  const Case cases[] = {{"the hook closed its connection", true, false},
                        {"the hook's wait is over", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer server(7000);
    AgentCore core;
    core.StartSender();
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    if (c.hookCloses) close(ends[1]);
    const auto now = HookWait::Clock::now();
    const HookWait hook{ends[0], c.waitOver ? now : now + std::chrono::minutes(1)};
    CEvent event;
    CString request(HookRequest("77\talice\tlp0"));
    long jobId = -9;
    short status = -9;
    CString message;
    bool gone = false;
    EXPECT_FALSE(core.app->AddClientJob(event, 10000, request, jobId, status, message, false,
                                        nullptr, nullptr, &hook, &gone));
    EXPECT_TRUE(gone);
    EXPECT_EQ(0, Account(*core.app, "u2").status);
    EXPECT_EQ("REG\t4\tws01\nACC\t1\tu2\t0\n", server.Record());
    close(ends[0]);
    if (!c.hookCloses) close(ends[1]);
  }
}

// A deletion the sender cannot deliver (the server is out of reach) takes
// the agent offline and is kept with the stored jobs, to reach the server
// once it is back, instead of being lost.
TEST(SenderTest, ADeletionThatCannotBeSentReachesTheServerOnceItIsBack) {
  AgentCore core;  // nothing listens on 7000 yet; pauses of 1 s
  core.StartSender();
  core.app->deleteServerJob("DEL\t5\tbob\tlp0\tws01\n");
  ASSERT_TRUE(core.WaitForLog("\tRetirada do trabalho 5 guardada no arquivo offline"))
      << core.EventsLog();
  EXPECT_FALSE(core.app->offlineState.Online());
  SimServer server;
  ASSERT_TRUE(core.WaitForDrain());
  // A deletion has no answer: the agent is done once it is sent, and the
  // server's process writes its record after, in its own time.
  ASSERT_TRUE(server.WaitForRecord("DEL\t5\tbob\tlp0\tws01\n")) << server.Record();
  EXPECT_EQ("DEL\t5\tbob\tlp0\tws01\n", server.Record());
}

TEST(SenderTest, AServerThatDropsTheConnectionIsReachedAgainOnAFreshOne) {
  // The first job's reply is cut after its status: the job fails (status 3,
  // offline); the next registration goes out on a new connection.
  SimServer server(7000, {"--cut", "ACC@1"});
  AgentCore core;
  core.app->syncRetryInterval = 60000;
  core.StartSender();
  EXPECT_EQ(3, Account(*core.app, "u1").status);
  EXPECT_FALSE(core.app->offlineState.Online());
  core.app->Register();
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\tu1\t0\nREG\t4\tws01\n"));
}

TEST(SenderTest, AServerDownAtStartIsUsedOnceItComesBack) {
  AgentCore core;  // pauses of 1 s
  core.app->Register();
  core.StartSender();
  // The registration fails: offline, and the run it starts finds no jobs
  // after its pause and brings the agent back online.
  ASSERT_TRUE(core.WaitForLog(kCannotConnect));
  SimServer server;
  ASSERT_TRUE(core.WaitForDrain());
  const Job job = Account(*core.app, "u1");
  EXPECT_EQ(0, job.status);
  EXPECT_EQ(1, job.jobId);
  EXPECT_EQ("REG\t4\tws01\nACC\t1\tu1\t0\n", server.Record());
}

}  // namespace
