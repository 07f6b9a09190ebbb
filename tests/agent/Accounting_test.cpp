// The accounting decision for one job, with the sender thread, the simulated
// accounting server and a stand-in for the desktop notifier (a second
// kvsimserver on port 7001: it records and never answers).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AgentCore.h"
#include "SimServer.h"

namespace {

const char kRefusal[] =
    "Status de impressão\tEsta impressão não será permitida pois não foi possível enviar "
    "contabilização.\tprinter-error\n";

// A job of root on this host (ws01): its messages may be shown on the
// root-owned notifier stand-in.
const char kRootJob[] = "u1\troot\tlaser\t1\t1\tws01\tdoc";

struct Verdict {
  short status = -9;
  long jobId = -9;
  CString message;
};

Verdict Decide(AppBase& app, const std::string& request) {
  static CEvent event;  // the receiver's one event
  Verdict verdict;
  CString text(request);
  app.AddClientJob(event, text, verdict.jobId, verdict.status, verdict.message);
  return verdict;
}

class AccountingTest : public testing::Test {
 protected:
  AccountingTest() : notifier(7001) {}
  SimServer notifier;
  AgentCore core;
};

TEST_F(AccountingTest, ATimeOutWithRefusalRefusesShowsWhyAndStaysOnline) {
  SimServer server(7000, {"--delay", "ACC=3000"});
  core.app->onAccountErrorAction = 2;
  core.app->replyTimeout = 1000;
  core.StartSender();
  const Verdict verdict = Decide(*core.app, HookRequest(kRootJob));
  EXPECT_EQ(2, verdict.status);
  EXPECT_EQ(0, verdict.jobId);
  EXPECT_EQ("", verdict.message);
  EXPECT_TRUE(core.app->offlineState.Online());
  EXPECT_FALSE(FileExists(core.JobsPath()));
  EXPECT_TRUE(notifier.WaitForRecord(kRefusal));
  EXPECT_EQ(kRefusal, notifier.Record());
}

// Refused to its hook for lack of an answer in time, a job that was already
// on the wire is charged by the server's late answer all the same: it is
// withdrawn at once with the deletion message the hook itself would send.
TEST_F(AccountingTest, ALateAnswerToAJobRefusedToItsHookIsWithdrawnAtOnce) {
  const std::string latch = core.dir / "answer";
  ASSERT_EQ(0, mkfifo(latch.c_str(), 0600));
  SimServer server(7000, {"--await-fifo", "ACC@1=" + latch});
  core.app->onAccountErrorAction = 1;
  core.app->replyTimeout = 1000;
  core.StartSender();
  const Verdict verdict = Decide(*core.app, HookRequest("77\talice\tlp0\t2\t1\tws01\tdoc"));
  EXPECT_EQ(1, verdict.status);
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\t77\talice\tlp0\t2\t1\tws01\tdoc\t0\n"))
      << "the job was on the wire when it was refused";
  // The server answers now: late.
  const int answer = open(latch.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(answer, 0);
  ASSERT_EQ(1, write(answer, "x", 1));
  EXPECT_TRUE(server.WaitForRecord("DEL\t77\talice\tlp0\tws01\n"));
  close(answer);
  EXPECT_TRUE(core.WaitForLog(
      "\tTrabalho 77 (usuário alice, impressora lp0) recusado ao hook por falta de resposta a "
      "tempo, mas contabilizado pelo servidor depois: retirado.\n"));
  EXPECT_FALSE(FileExists(core.JobsPath()));
}

TEST_F(AccountingTest, ATimeOutWithStorageStoresTheJobAndGoesOffline) {
  SimServer server(7000, {"--delay", "ACC=3000"});
  core.app->replyTimeout = 1000;
  core.app->syncRetryInterval = 60000;
  core.StartSender();
  const Verdict verdict = Decide(*core.app, HookRequest("u1"));
  EXPECT_EQ(0, verdict.status);
  EXPECT_EQ(-1, verdict.jobId);
  EXPECT_FALSE(core.app->offlineState.Online());
  EXPECT_EQ(2049, static_cast<long>(ReadFile(core.JobsPath()).size()));
  EXPECT_EQ("", notifier.Record());
}

TEST_F(AccountingTest, StatusThreeWithRefusalIsNotStored) {
  SimServer server(7000, {"--status", "ACC=3", "--message", "busy"});
  core.app->onAccountErrorAction = 1;
  core.StartSender();
  const Verdict verdict = Decide(*core.app, HookRequest(kRootJob));
  EXPECT_EQ(1, verdict.status);
  EXPECT_EQ(1, verdict.jobId) << "the server's identifier";
  EXPECT_EQ("busy", verdict.message);
  EXPECT_FALSE(FileExists(core.JobsPath()));
  EXPECT_TRUE(notifier.WaitForRecord(kRefusal));
}

TEST_F(AccountingTest, StatusThreeWhileOnlineStoresTheJobAndReplaysItWithinThePause) {
  SimServer server(7000, {"--status", "ACC@1=3"});
  core.StartSender();  // pauses of 1 s
  const Verdict verdict = Decide(*core.app, HookRequest("u1"));
  EXPECT_EQ(3, verdict.status);
  EXPECT_EQ(-1, verdict.jobId);
  EXPECT_TRUE(core.app->offlineState.Online()) << "the server answered: the agent stays online";
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\tu1\t0\nACC\t1\tu1\t1\n", 5000)) << server.Record();
  ASSERT_TRUE(core.WaitForDrain());
}

struct RemoteCase {
  const char* name;
  std::string request;
  bool accounted;
};

class RemoteJobTest : public testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteJobTest, OnlyJobsOfThisHostAreAccounted) {
  SimServer notifier(7001);
  SimServer server(7000);
  AgentCore core;  // host name ws01
  core.app->accountRemote = 0;
  core.StartSender();
  const Verdict verdict = Decide(*core.app, GetParam().request);
  EXPECT_EQ(0, verdict.status);
  if (GetParam().accounted) {
    EXPECT_EQ(1, verdict.jobId);
    EXPECT_NE(std::string::npos, server.Record().find("ACC\t1\t"));
  } else {
    EXPECT_EQ(0, verdict.jobId);
    EXPECT_EQ(std::string::npos, server.Record().find("ACC")) << "nothing sent";
    EXPECT_NE(std::string::npos,
              core.EventsLog().find(")\tWARNING: remote job being ignored: " + GetParam().request +
                                    "\n"));
  }
}

std::string RemoteName(const testing::TestParamInfo<RemoteCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Requests, RemoteJobTest,
    testing::Values(RemoteCase{"SameHostInCapitals", "ACC\t1\t2\t3\t4\t5\tWS01\tx\n", true},
                    RemoteCase{"OtherHost", "ACC\t1\t2\t3\t4\t5\tws02\tx\n", false},
                    RemoteCase{"SixFieldsNeverRemote", "ACC\t1\t2\t3\t4\t5\n", true},
                    // The request's line feed is not part of its last field.
                    RemoteCase{"ThisHostAsLastField", "ACC\t1\t2\t3\t4\t5\tws01\n", true},
                    RemoteCase{"OtherHostAsLastField", "ACC\t1\t2\t3\t4\t5\tws02\n", false}),
    RemoteName);

}  // namespace
