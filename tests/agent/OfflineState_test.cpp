// The offline state machine with the sender thread: every stored job is
// replayed within the retry pause whatever the state when it was stored,
// failed runs try again, damaged records are kept aside, and a late answer to
// a job stored after its time-out marks the stored copy done. The accounting
// server here is the test itself (a hand-played peer), so each race is held
// at its point of interest until the test lets it go.
#include "OfflineState.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentCore.h"
#include "SimServer.h"
#include "TestHooks.h"

namespace {

constexpr int kWaitMs = 10000;

// The accounting server's side, played by the test on 127.0.0.1:7000: one
// connection at a time, each step bounded in time.
class HandServer {
 public:
  HandServer() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(7000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0)
      ADD_FAILURE() << "cannot listen: " << strerror(errno);
  }
  ~HandServer() {
    if (connection >= 0) close(connection);
    close(listener);
  }

  bool Accept() {
    struct pollfd one = {listener, POLLIN, 0};
    if (poll(&one, 1, kWaitMs) != 1) return false;
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return connection >= 0;
  }
  // The next message with its line feed; empty when none comes within
  // `milliseconds`.
  std::string Line(int milliseconds = kWaitMs) {
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return line;
      }
      struct pollfd one = {connection, POLLIN, 0};
      if (poll(&one, 1, milliseconds) != 1) return "";
      char chunk[4096];
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

 private:
  int listener = -1;
  int connection = -1;
  std::string pending;
};

struct Verdict {
  short status = -9;
  long jobId = -9;
  CString message;
};

// The receiver's side: one job decided on a thread of its own.
class Decision {
 public:
  Decision(AppBase& app, const std::string& request)
      : thread([this, &app, request] {
          CString text(request);
          CEvent event;
          app.AddClientJob(event, text, verdict.jobId, verdict.status, verdict.message);
        }) {}
  Verdict Finish() {
    thread.join();
    return verdict;
  }

 private:
  Verdict verdict;
  std::thread thread;
};

// A jobs file as the agent writes it, from (sent, text) pairs.
std::string Records(const std::vector<std::pair<int, std::string>>& records) {
  std::string bytes;
  for (const auto& record : records) {
    std::string one(2049, '\0');
    one[0] = static_cast<char>(record.first);
    memcpy(&one[1], record.second.data(), record.second.size());
    bytes += one;
  }
  return bytes;
}

TEST(OfflineStateTest, AJobStoredWhileOnlineIsReplayedWithinThePause) {
  // The drain raced by a store (the run deleted the file and went online
  // just before), or a status 3 while online: a record stored with no run.
  SimServer server;
  AgentCore core;  // pauses of 1 s
  core.StartSender();
  ASSERT_TRUE(core.app->offlineState.Online());
  long jobId = 0;
  CString request(HookRequest("kept"));
  core.app->SaveJob(request, jobId);
  EXPECT_EQ(-1, jobId);
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\tkept\t1\n", 5000)) << server.Record();
  ASSERT_TRUE(core.WaitForDrain());
}

TEST(OfflineStateTest, PausesSpreadOverTheSecondHalfOfTheRetryPause) {
  // Agents taken offline together by one outage must not all come back in
  // the same second: each pause is drawn anew, and two agents draw apart.
  AgentCore one;
  AgentCore two;
  one.app->syncRetryInterval = two.app->syncRetryInterval = 60000;
  std::set<unsigned long> seconds;
  int differ = 0;
  for (int i = 0; i < 200; ++i) {
    const unsigned long a = one.app->offlineState.NextPauseMs();
    const unsigned long b = two.app->offlineState.NextPauseMs();
    for (unsigned long ms : {a, b}) {
      EXPECT_GE(ms, 30000u);
      EXPECT_LE(ms, 60000u);
      seconds.insert(ms / 1000);
    }
    differ += a / 1000 != b / 1000;
  }
  EXPECT_GE(seconds.size(), 20u) << "pauses bunch in a few seconds";
  EXPECT_GE(differ, 150) << "two agents draw the same pauses";
}

TEST(OfflineStateTest, ADamagedRecordIsKeptAsideReportedMarkedAndTheReplayGoesOn) {
  SimServer server;
  AgentCore core;
  const std::string damaged = Records({{2, HookRequest("bad")}});
  WriteFile(core.JobsPath(),
            Records({{0, HookRequest("before")}}) + damaged + Records({{0, HookRequest("after")}}));
  core.app->CheckOffline();
  core.StartSender();
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ("REG\t4\tws01\nACC\t1\tbefore\t1\nACC\t1\tafter\t1\n", server.Record());
  const std::string kept = core.dir / "jobs.damaged";
  EXPECT_EQ(damaged, ReadFile(kept)) << "byte for byte";
  struct stat status;
  ASSERT_EQ(0, stat(kept.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_NE(std::string::npos,
            core.EventsLog().find("\tRegistro danificado na posição 2049 do arquivo offline de "
                                  "jobs (byte de envio 2): copiado para " +
                                  kept + " e marcado como processado.\n"))
      << core.EventsLog();

  // A second damaged record is appended behind the first.
  WriteFile(core.JobsPath(), Records({{7, "x"}}));
  core.app->CheckOffline();
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ(damaged + Records({{7, "x"}}), ReadFile(kept));
}

TEST(OfflineStateTest, AFailedRunTriesAgainAfterThePause) {
  SimServer server;
  AgentCore core;  // pauses of 1 s
  // A directory where the jobs file should be: every open fails (EISDIR).
  ASSERT_EQ(0, mkdir(core.JobsPath().c_str(), 0700));
  core.app->CheckOffline();
  core.StartSender();
  ASSERT_TRUE(core.WaitForLog("_tfsopen"));
  EXPECT_FALSE(core.app->offlineState.Online());
  ASSERT_EQ(0, rmdir(core.JobsPath().c_str()));
  WriteFile(core.JobsPath(), Records({{0, HookRequest("late")}}));
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ("REG\t4\tws01\nACC\t1\tlate\t1\n", server.Record());
}

// A thread that cannot start while the sender handles a failed exchange:
// the caller still gets its answer from a record that is not freed under it,
// and the failure is reported (not leaked). A later change tries again.
TEST(OfflineStateTest, AFailedRunStartInTheSendersErrorPathFreesNothingItsCallerHolds) {
  AgentCore core;  // nothing listens on 7000
  core.app->offlineState.startRun = [](void* (*)(void*), void*) {
    errno = EAGAIN;
    throw new Error(1, "pthread_create", "Thread::Open");
  };
  core.StartSender();
  CEvent event;
  long jobId = 0;
  short status = 0;
  CString message;
  CString request(HookRequest("u1"));
  EXPECT_FALSE(core.app->AddClientJob(event, 10000, request, jobId, status, message, false));
  EXPECT_EQ(3, status);
  EXPECT_FALSE(core.app->offlineState.Online());
  ASSERT_TRUE(core.WaitForLog("pthread_create"));

  core.app->offlineState.startRun = &OfflineState::StartThread;
  SimServer server;
  core.app->SetOnline(false);  // already offline: the missing run starts now
  ASSERT_TRUE(core.WaitForDrain());
}

TEST(OfflineStateTest, OneReadingOfTheStateDecides) {
  // Online when the job goes out, offline (another failure) before its
  // answer: the answer is the verdict and the job is not stored.
  HandServer server;
  AgentCore core;
  core.StartSender();
  Decision decision(*core.app, HookRequest("u1"));
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ("REG\t4\tws01\n", server.Line());
  server.Send("0\t1\n");
  ASSERT_EQ("ACC\t1\tu1\t0\n", server.Line());
  core.app->SetOnline(false);
  server.Send("0\t55\t\n");
  const Verdict verdict = decision.Finish();
  EXPECT_EQ(0, verdict.status);
  EXPECT_EQ(55, verdict.jobId) << "not stored";
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ("", server.Line(500)) << "nothing replayed";
}

struct LateCase {
  const char* name;
  const char* lateAnswer;
  bool replayed;
};

class LateAnswerTest : public testing::TestWithParam<LateCase> {};

TEST_P(LateAnswerTest, ALateAnswerDecidesWhetherTheStoredCopyIsReplayed) {
  testhooks::TakeTraceLines();  // only this test's lines are waited for
  HandServer server;
  AgentCore core;  // pauses of 1 s
  core.app->replyTimeout = 1000;
  core.StartSender();
  Decision decision(*core.app, HookRequest("u1"));
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ("REG\t4\tws01\n", server.Line());
  server.Send("0\t1\n");
  ASSERT_EQ("ACC\t1\tu1\t0\n", server.Line());
  // The caller gives up at its limit and stores the job.
  const Verdict verdict = decision.Finish();
  EXPECT_EQ(-1, verdict.jobId);
  EXPECT_FALSE(core.app->offlineState.Online());
  // Held until the run has read the stored record and queued its replay
  // behind the exchange still on the wire.
  ASSERT_TRUE(testhooks::WaitForTraceLineEndingWith(
      ":OfflineState:replaying the record at offset 0", kWaitMs));
  server.Send(GetParam().lateAnswer);
  if (GetParam().replayed) {
    ASSERT_EQ("ACC\t1\tu1\t1\n", server.Line());
    server.Send("0\t2\t\n");
    ASSERT_TRUE(core.WaitForDrain());
    EXPECT_EQ(1u, testhooks::CountTraceLinesEndingWith(
                      "late answer with status 3 for the job stored at offset 0: it stays for "
                      "replay"));
  } else {
    ASSERT_TRUE(core.WaitForDrain());
    EXPECT_EQ("", server.Line(500)) << "charged once";
    EXPECT_EQ(1u, testhooks::CountTraceLinesEndingWith(
                      "late answer for the job stored at offset 0 (status 0): record marked done"));
    EXPECT_EQ(1u, testhooks::CountTraceLinesEndingWith(
                      "not replaying the record at offset 0: it is already accounted"));
  }
  testhooks::TakeTraceLines();
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAnswerTest,
                         testing::Values(LateCase{"Accounted", "0\t9\t\n", false},
                                         LateCase{"NotAccounted", "3\t9\t\n", true}),
                         [](const testing::TestParamInfo<LateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
