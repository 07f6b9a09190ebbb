// The bounded counting child: its record over the pipe, and every way a
// count can end (an answer, a death, a limit, an overrun, a cancellation),
// with the child always reaped.
#include "CountingChild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "count/StreamCount.h"

namespace {

TEST(CountingChildTest, TheRecordCarriesEveryFieldBackAndForth) {
  PageCounter::Result sent;
  sent.format = PageCounter::Format::kPclXl;
  sent.pages = 5;
  sent.copies = 2;
  sent.copiesInStream = true;
  sent.pjl = true;
  PageCounter::Result uncountable;
  uncountable.why = "unknown printer language\nsecond line";
  PageCounter::Result atBounds;
  atBounds.format = PageCounter::Format::kSpl2;
  atBounds.pages = kMaxPages;
  atBounds.copies = kMaxCopies;
  atBounds.why = std::string(2000, 'w');  // cut to the record's size
  for (const PageCounter::Result& r : {sent, uncountable, atBounds}) {
    const std::string record = CountingChild::Encode(r);
    EXPECT_LE(record.size(), CountingChild::kMaxRecord);
    PageCounter::Result back;
    ASSERT_TRUE(CountingChild::Decode(record, back)) << record;
    EXPECT_EQ(r.format, back.format);
    EXPECT_EQ(r.pages, back.pages);
    EXPECT_EQ(r.copies, back.copies);
    EXPECT_EQ(r.copiesInStream, back.copiesInStream);
    EXPECT_EQ(r.pjl, back.pjl);
    // A long reason is cut to fit, never the fields before it.
    EXPECT_EQ(r.why.empty(), back.why.empty());
    if (r.why.find('\n') == std::string::npos) {
      EXPECT_EQ(0u, r.why.find(back.why));
    }
  }
  PageCounter::Result back;
  ASSERT_TRUE(CountingChild::Decode(CountingChild::Encode(uncountable), back));
  EXPECT_EQ("unknown printer language second line", back.why);
}

TEST(CountingChildTest, ARecordOutOfShapeOrBoundsIsRefused) {
  const std::string good = "KVC1 1 3 2 1 0 why\n";
  PageCounter::Result r;
  ASSERT_TRUE(CountingChild::Decode(good, r));
  const std::vector<std::string> bad = {
      "",
      "KVC1 1 3 2 1 0 why",          // no line feed
      "KVC1 1 3 2 1 0 why\nmore\n",  // two lines
      "KVC2 1 3 2 1 0 why\n",
      "KVC1 1 3 2 1\n",      // fields missing
      "KVC1 11 3 2 1 0 \n",  // no such format
      "KVC1 -1 3 2 1 0 \n",
      "KVC1 1 -2 2 1 0 \n",      // pages below -1
      "KVC1 1 100001 2 1 0 \n",  // past kMaxPages
      "KVC1 1 3 0 1 0 \n",       // copies below 1
      "KVC1 1 3 10000 1 0 \n",   // past kMaxCopies
      "KVC1 1 3 2 2 0 \n",
      "KVC1 1 3 2 1 7 \n",
      "KVC1 1 3x 2 1 0 \n",
      "KVC1 1 3-3 2 1 0 \n",
      "KVC1 1 - 2 1 0 \n",
      "KVC1 1 99999999999999999999 2 1 0 \n",
      "KVC1 1  3 2 1 0 \n",  // an empty field
      std::string("KVC1 1 3 2 1 0 a\0b\n", 19),
      "KVC1 1 3 2 1 0 " + std::string(CountingChild::kMaxRecord, 'x') + "\n",
  };
  // Every cut of a good record is refused too.
  std::vector<std::string> cases = bad;
  for (size_t n = 0; n < good.size(); ++n) cases.push_back(good.substr(0, n));
  for (const std::string& record : cases)
    EXPECT_FALSE(CountingChild::Decode(record, r)) << "\"" << record << "\"";
}

PageCounter::Result Pages(long pages) {
  PageCounter::Result r;
  r.format = PageCounter::Format::kPdf;
  r.pages = pages;
  return r;
}

CountingChild::Limits Quick() {
  CountingChild::Limits limits;
  limits.wallMs = 2000;
  limits.cpuSeconds = 1;
  return limits;
}

// Whether this process has any child left (an unreaped one included).
bool HasChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) == 0;
}

TEST(CountingChildTest, EveryEndingOfTheChildIsTold) {
  struct Case {
    const char* name;
    std::function<PageCounter::Result()> count;
    CountingChild::Outcome outcome;
    const char* says;  // in `why`
    int wallMs;
  };
  const Case cases[] = {
      {"counts", [] { return Pages(7); }, CountingChild::Outcome::kCounted, "", 20000},
      // SIGUSR1, not SIGSEGV: a sanitizer catches a SEGV and exits instead.
      {"dies by a signal",
       []() -> PageCounter::Result {
         raise(SIGUSR1);
         return Pages(1);
       },
       CountingChild::Outcome::kFailed, "sinal 10", 20000},
      {"spins past the CPU limit",
       []() -> PageCounter::Result {
         volatile unsigned long n = 0;
         for (;;) n = n + 1;
       },
       // A CPU second may take several on a busy machine: the clock is wide.
       CountingChild::Outcome::kFailed, "CPU", 60000},
      {"sleeps past the clock",
       []() -> PageCounter::Result {
         for (;;) pause();
       },
       CountingChild::Outcome::kFailed, "limite de 2 s", 2000},
      {"throws", []() -> PageCounter::Result { throw 1; }, CountingChild::Outcome::kFailed,
       "código 3", 20000},
  };
  for (const Case& c : cases) {
    PageCounter::Result result;
    std::string why;
    CountingChild::Limits limits = Quick();
    limits.wallMs = c.wallMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.outcome, CountingChild::Run(
                             c.count, limits, -1, [] { return false; }, result, why))
        << c.name << ": " << why;
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.name << ": " << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(c.wallMs) + std::chrono::seconds(3))
        << c.name;
    EXPECT_FALSE(HasChildren()) << c.name << ": the child was not reaped";
    if (c.outcome == CountingChild::Outcome::kCounted) {
      EXPECT_EQ(7, result.pages);
    }
  }
}

TEST(CountingChildTest, AnAddressSpaceLimitStopsAGreedyCountUnlessSanitized) {
  if (!CountingChild::LimitsAddressSpace()) GTEST_SKIP() << "sanitizer build: no RLIMIT_AS";
  CountingChild::Limits limits = Quick();
  limits.addressMiB = 256;
  limits.wallMs = 60000;
  PageCounter::Result result;
  std::string why;
  const auto greedy = []() -> PageCounter::Result {
    std::vector<std::vector<char>> hold;
    for (int i = 0; i < 64; ++i) hold.emplace_back(64 << 20, 'x');  // 4 GiB in all
    return Pages(static_cast<long>(hold.size()));
  };
  EXPECT_EQ(CountingChild::Outcome::kFailed,
            CountingChild::Run(
                greedy, limits, -1, [] { return false; }, result, why));
  EXPECT_NE(std::string::npos, why.find("256 MiB")) << why;
}

// The cancellation arrives once the child is known to be counting: the
// child tells so through a pipe (the latch), then waits for ever.
TEST(CountingChildTest, ACancellationEndsTheCountAtOnceAndReapsTheChild) {
  int latch[2];
  ASSERT_EQ(0, pipe2(latch, O_CLOEXEC));
  const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread canceller([&] {
    char byte;
    struct pollfd wait = {latch[0], POLLIN, 0};
    if (poll(&wait, 1, 10000) == 1 && read(latch[0], &byte, 1) == 1) {
      const uint64_t one = 1;
      if (write(cancel, &one, sizeof one) < 0) ADD_FAILURE() << "eventfd";
    }
  });
  int asked = 0;
  PageCounter::Result result;
  std::string why;
  CountingChild::Limits limits = Quick();
  limits.wallMs = 30000;
  const auto start = std::chrono::steady_clock::now();
  const CountingChild::Outcome outcome = CountingChild::Run(
      [&]() -> PageCounter::Result {
        if (write(latch[1], "c", 1) != 1) _exit(9);
        for (;;) pause();
      },
      limits, cancel, [&] { return ++asked > 0; }, result, why);
  canceller.join();
  EXPECT_EQ(CountingChild::Outcome::kCancelled, outcome) << why;
  EXPECT_EQ(1, asked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(HasChildren());
  close(latch[0]);
  close(latch[1]);
  close(cancel);
}

// A wake of the watched descriptor that is not a cancellation (another
// signal) does not end the count.
TEST(CountingChildTest, AWakeThatIsNotACancellationLetsTheCountFinish) {
  const int wake = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  int asked = 0;
  PageCounter::Result result;
  std::string why;
  EXPECT_EQ(CountingChild::Outcome::kCounted,
            CountingChild::Run([] { return Pages(3); }, Quick(), wake,
                               [&] {
                                 uint64_t value;
                                 if (read(wake, &value, sizeof value) < 0) { /* drained */
                                 }
                                 ++asked;
                                 return false;
                               },
                               result, why))
      << why;
  EXPECT_EQ(3, result.pages);
  close(wake);
}

// The backend watches its signalfd: the child's SIGCHLD must be taken by
// the count, or the next wait on that descriptor (the agent's answer) would
// wake for it and end the job as cancelled.
TEST(CountingChildTest, TheChildsOwnSigchldIsTakenBeforeRunReturns) {
  sigset_t child, previous;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &child, &previous));
  const int signals = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  ASSERT_GE(signals, 0);
  for (int run = 0; run < 20; ++run) {
    PageCounter::Result result;
    std::string why;
    ASSERT_EQ(CountingChild::Outcome::kCounted,
              CountingChild::Run([] { return Pages(2); }, Quick(), signals,
                                 [&] {
                                   struct signalfd_siginfo info;
                                   while (read(signals, &info, sizeof info) > 0) {
                                   }
                                   return false;
                                 },
                                 result, why))
        << why;
    struct pollfd wait = {signals, POLLIN, 0};
    EXPECT_EQ(0, poll(&wait, 1, 0)) << "run " << run << ": a SIGCHLD was left";
  }
  close(signals);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
