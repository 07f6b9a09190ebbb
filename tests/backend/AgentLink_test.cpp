// The backend's requests to the agent, byte for byte, and its reading of
// the agent's replies and failures over a real local connection.
#include "AgentLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HookPortPeers.h"

namespace {

AgentLink::Job SampleJob() {
  AgentLink::Job job;
  job.jobId = "42";
  job.user = "alice";
  job.printer = "laser-1";
  job.pages = 3;
  job.copies = 2;
  job.host = "ws01";
  job.title = "report.pdf";
  return job;
}

TEST(AgentLinkTest, RequestsAreTheFieldsInOrderSeparatedByTabs) {
  EXPECT_EQ("ACC\t42\talice\tlaser-1\t3\t2\tws01\treport.pdf\n",
            AgentLink::AccRequest(SampleJob()));
  EXPECT_EQ("DEL\t42\talice\tlaser-1\tws01\n", AgentLink::DelRequest(SampleJob()));
}

TEST(AgentLinkTest, TabsLineFeedsAndCarriageReturnsInFieldsBecomeSpaces) {
  AgentLink::Job job = SampleJob();
  job.user = "a\tb";
  job.printer = "p\nq";
  job.host = "h\r";
  job.title = "t\t\r\nx";
  EXPECT_EQ("ACC\t42\ta b\tp q\t3\t2\th \tt   x\n", AgentLink::AccRequest(job));
  EXPECT_EQ("DEL\t42\ta b\tp q\th \n", AgentLink::DelRequest(job));
}

TEST(AgentLinkTest, TheTitleIsCutTo200BytesNeverInsideACharacter) {
  AgentLink::Job job = SampleJob();
  struct Case {
    std::string title;
    std::string sent;
  };
  const std::string a199(199, 'a');
  const Case cases[] = {
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x')},
      // "ç" is two bytes: as bytes 199 and 200 it fits, as bytes 200 and 201
      // it is dropped whole.
      {std::string(198, 'a') + "ç", std::string(198, 'a') + "ç"},
      {a199 + "ç", a199},
      {std::string(198, 'a') + "çç", std::string(198, 'a') + "ç"},
      // A tab in the title counts as the space it becomes.
      {std::string(199, 'a') + "\tb", std::string(199, 'a') + " "},
  };
  for (const Case& c : cases) {
    job.title = c.title;
    EXPECT_EQ("ACC\t42\talice\tlaser-1\t3\t2\tws01\t" + c.sent + "\n", AgentLink::AccRequest(job))
        << c.title.size();
  }
}

TEST(AgentLinkTest, RepliesAreReadByTheirThreeFields) {
  struct Case {
    std::string reply;
    bool ok;
    long status;
    long jobId;
    const char* message;
  };
  const Case cases[] = {
      {"0\t57\tOk\n", true, 0, 57, "Ok"},
      {"0\t-1\t\n", true, 0, -1, ""},
      {"2\t0\tSem cota.\n", true, 2, 0, "Sem cota."},
      {"3\t-1\tx y\n", true, 3, -1, "x y"},
      {"0\t57\tOk", false, 0, 0, ""},
      {"\n", false, 0, 0, ""},
      {"0\t57\n", false, 0, 0, ""},
      {"x\t57\tOk\n", false, 0, 0, ""},
      {"0\t5x\tOk\n", false, 0, 0, ""},
      {"0\t\tOk\n", false, 0, 0, ""},
      {"0\t1\ta\tb\n", false, 0, 0, ""},
      {"ACC\t1\talice\n", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    AgentLink::Verdict verdict;
    ASSERT_EQ(c.ok, AgentLink::ParseReply(c.reply, verdict)) << c.reply;
    if (!c.ok) continue;
    EXPECT_EQ(c.status, verdict.status);
    EXPECT_EQ(c.jobId, verdict.jobId);
    EXPECT_EQ(c.message, verdict.message);
  }
}

// A stand-in for the agent on 127.0.0.1:7002 that serves one connection:
// reads a request up to its line feed, then sends `parts` one by one and
// closes, or, with `silent`, keeps the connection open and quiet.
class FakeAgent {
 public:
  // `heard` (when set) runs once the request has been read.
  FakeAgent(std::vector<std::string> parts, bool silent, std::function<void()> heard = nullptr) {
    listener_ = ListenOnHookPort();
    if (listener_ < 0) ADD_FAILURE() << "cannot listen on 7002";
    thread_ = std::thread([this, parts, silent, heard] {
      struct pollfd wait = {listener_, POLLIN, 0};
      if (poll(&wait, 1, 10000) <= 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char chunk[4096];
      while (request.empty() || request.back() != '\n') {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      if (heard) heard();
      for (const std::string& part : parts) {
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        // Separate segments: the reply must be gathered across receives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (silent) {
        // Until the backend side gives up and closes.
        struct pollfd closed = {fd, POLLIN, 0};
        poll(&closed, 1, 10000);
      }
      close(fd);
    });
  }
  ~FakeAgent() { Finish(); }
  // Waits for the connection to be served; returns the request it read.
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return request;
  }

 private:
  std::string request;
  int listener_ = -1;
  std::thread thread_;
};

// -1 means "stored offline" and lets the job print only beside what the
// agent stores with: status 0 (offline) or 3 (the server asked for later).
TEST(AgentLinkTest, OnlyAcceptedOrStoredVerdictsPrint) {
  struct Case {
    long status;
    long jobId;
    bool prints;
  };
  const Case cases[] = {{0, 57, true},  {0, -1, true}, {3, -1, true},  {1, -1, false},
                        {2, -1, false}, {1, 57, false}, {3, 57, false}, {0, 0, true}};
  for (const Case& c : cases) {
    AgentLink::Verdict verdict;
    verdict.status = c.status;
    verdict.jobId = c.jobId;
    EXPECT_EQ(c.prints, verdict.Prints()) << c.status << " " << c.jobId;
  }
}

TEST(AgentLinkTest, AVerdictSplitAcrossSegmentsIsGatheredUpToItsLineFeed) {
  AgentLink::Verdict verdict;
  std::string why;
  FakeAgent agent({"0\t5", "7\tO", "k\n"}, false);
  EXPECT_EQ(AgentLink::Outcome::kAnswered,
            AgentLink::Ask("7002", AgentLink::AccRequest(SampleJob()), 5000, verdict, why))
      << why;
  EXPECT_EQ(AgentLink::AccRequest(SampleJob()), agent.Finish());
  EXPECT_EQ(0, verdict.status);
  EXPECT_EQ(57, verdict.jobId);
  EXPECT_EQ("Ok", verdict.message);
}

// Whether the request went out decides what the backend owes the agent
// afterwards (a withdrawal), so a failure after sending is told apart from
// one before.
TEST(AgentLinkTest, AnAgentThatCannotAnswerFailsWithAReasonAndWhetherItWasAsked) {
  using Outcome = AgentLink::Outcome;
  struct Case {
    const char* name;
    bool listening;
    std::vector<std::string> parts;
    bool silent;
    Outcome outcome;
  };
  const Case cases[] = {
      {"nothing listens", false, {}, false, Outcome::kDown},
      {"closes without a reply", true, {}, false, Outcome::kUnanswered},
      {"closes mid-reply", true, {"0\t57"}, false, Outcome::kUnanswered},
      {"silent", true, {}, true, Outcome::kUnanswered},
      {"not a verdict", true, {"hello\n"}, false, Outcome::kUnanswered},
  };
  for (const Case& c : cases) {
    AgentLink::Verdict verdict;
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    AgentLink::Outcome outcome;
    if (c.listening) {
      FakeAgent agent(c.parts, c.silent);
      outcome = AgentLink::Ask("7002", "ACC\t1\n", 500, verdict, why);
      EXPECT_EQ("ACC\t1\n", agent.Finish()) << c.name;
    } else {
      outcome = AgentLink::Ask("7002", "ACC\t1\n", 500, verdict, why);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_EQ(c.outcome, outcome) << c.name << ": " << why;
    EXPECT_EQ(c.listening, AgentLink::Sent(outcome)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_LT(took, 3000) << c.name << ": the wait is bounded";
  }
}

TEST(AgentLinkTest, AReadableInterruptionEndsTheWaitForASilentAgent) {
  const int interrupt = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(interrupt, 0);
  // Interrupted once the agent has the request.
  FakeAgent agent({}, true, [interrupt] {
    const uint64_t one = 1;
    if (write(interrupt, &one, sizeof one) < 0) ADD_FAILURE() << "eventfd";
  });
  AgentLink::Verdict verdict;
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AgentLink::Outcome::kInterrupted,
            AgentLink::Ask("7002", "ACC\t1\n", 60000, verdict, why, interrupt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The request went out before the wait was given up.
  EXPECT_EQ("ACC\t1\n", agent.Finish());
  close(interrupt);
}

// An interruption already there when the agent takes the connection: the
// request is not sent at all, and the caller's last word is not called.
TEST(AgentLinkTest, AnInterruptionBeforeSendingWithholdsTheRequest) {
  const int interrupt = eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(interrupt, 0);
  FakeAgent agent({"0\t1\tOk\n"}, false);
  AgentLink::Verdict verdict;
  std::string why;
  int called = 0;
  EXPECT_EQ(AgentLink::Outcome::kWithheld,
            AgentLink::Ask("7002", "ACC\t1\n", 5000, verdict, why, interrupt, [&] { ++called; }));
  EXPECT_EQ("", agent.Finish());
  EXPECT_EQ(0, called);
  close(interrupt);
}

TEST(AgentLinkTest, TheCallersLastWordComesOnceBeforeTheRequest) {
  FakeAgent agent({"0\t1\tOk\n"}, false);
  AgentLink::Verdict verdict;
  std::string why;
  int called = 0;
  EXPECT_EQ(AgentLink::Outcome::kAnswered,
            AgentLink::Ask("7002", "ACC\t1\n", 5000, verdict, why, -1, [&] { ++called; }));
  EXPECT_EQ(1, called);
  EXPECT_EQ("ACC\t1\n", agent.Finish());
}

TEST(AgentLinkTest, AListenerThatIsNotRootsIsToldNothing) {
  StrangerOnThePort stranger;
  ASSERT_TRUE(stranger.listening());
  AgentLink::Verdict verdict;
  std::string why;
  int called = 0;
  EXPECT_EQ(AgentLink::Outcome::kStranger,
            AgentLink::Ask("7002", "ACC\t1\n", 5000, verdict, why, -1, [&] { ++called; }));
  EXPECT_NE(std::string::npos, why.find("uid 65534")) << why;
  EXPECT_EQ(0, called);
  EXPECT_EQ("0", stranger.Heard());
}

TEST(AgentLinkTest, AWithdrawalIsSentWholeAndItsEmptyReplyAwaited) {
  std::string why;
  FakeAgent agent({"\n"}, false);
  EXPECT_TRUE(AgentLink::Tell("7002", AgentLink::DelRequest(SampleJob()), 5000, why)) << why;
  EXPECT_EQ("DEL\t42\talice\tlaser-1\tws01\n", agent.Finish());
}

TEST(AgentLinkTest, APostedRequestIsSentWholeWithoutAwaitingTheReply) {
  std::string why;
  FakeAgent agent({}, true);
  EXPECT_TRUE(AgentLink::Post("7002", "DEL\t1\n", why)) << why;
  EXPECT_EQ("DEL\t1\n", agent.Finish());
  EXPECT_FALSE(AgentLink::Post("7002", "DEL\t1\n", why));
}

TEST(AgentLinkTest, AWithdrawalNobodyTakesFails) {
  std::string why;
  EXPECT_FALSE(AgentLink::Tell("7002", "DEL\t1\n", 500, why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
