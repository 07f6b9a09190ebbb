#include "CEvent.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "Error.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound(5000);  // Longest any step may take before it counts as hung.

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- What the kernel says about a thread -----------------------------------
// Whether a thread is asleep inside the wait is known only to the kernel; no
// event can report it. These read it from /proc, and AwaitState polls it for
// a bounded time: it observes, it does not order the threads.

// The system call the thread is blocked in, or -1 while it runs.
long BlockedSyscall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

bool SignalPending(pid_t tid, int signal) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 7, "SigPnd:") == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1u;
    }
  }
  return false;
}

bool AwaitState(const std::function<bool()>& reached) {
  const Clock::time_point limit = Clock::now() + kBound;
  while (!reached()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// --- A thread that waits on an event ---------------------------------------

using WaitFn = bool (*)(CEvent&);

struct WaitCase {
  const char* name;
  WaitFn wait;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Every way of waiting without a limit that counts here; Wait(30000) is
// included since no step of these tests comes near 30 s.
const WaitCase kUnlimitedWaits[] = {
    {"Wait",
     [](CEvent& event) {
       event.Wait();
       return true;
     }},
    {"WaitMinusOne", [](CEvent& event) { return event.Wait(-1); }},
    {"WaitInfinite", [](CEvent& event) { return event.Wait(CEvent::kInfinite); }},
    {"Wait30000", [](CEvent& event) { return event.Wait(30000); }},
};

std::string CaseName(const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; }

// Runs one wait on a thread of its own and records how it ended. The event is
// on the heap so that, should the wait never return, it can be left to the
// stuck thread instead of being destroyed under it.
class Waiter {
 public:
  Waiter(CEvent* event, WaitFn wait) : event(event), finished(done.get_future()) {
    thread = std::thread([this, wait] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      started = true;
      try {
        result = wait(*this->event);
      } catch (Error* thrown) {
        error.reset(thrown);
      }
      returnedAfterSet = setCalled.load();
      done.set_value();
    });
  }

  ~Waiter() {
    if (!Finished(milliseconds(0))) {
      ADD_FAILURE() << "the waiter is still waiting; setting the event to free it";
      for (int i = 0; i < 16; ++i) event->Set();
    }
    if (Finished(kBound)) {
      thread.join();
    } else {
      thread.detach();
      (void)event.release();
    }
  }

  // Sets the event, noting first that the waiter may now return.
  void Set() {
    setCalled = true;
    event->Set();
  }

  bool Finished(milliseconds limit) {
    return finished.wait_for(limit) == std::future_status::ready;
  }

  // True once the waiter sleeps in the kernel (a futex: the semaphore's sleep).
  bool AwaitAsleep() {
    if (!AwaitState([this] { return started.load(); })) return false;
    return AwaitState([this] {
             return Finished(milliseconds(0)) || BlockedSyscall(tid.load()) == SYS_futex;
           }) &&
           !Finished(milliseconds(0));
  }

  std::unique_ptr<CEvent> event;
  std::promise<void> done;
  std::future<void> finished;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> started{false};
  std::atomic<bool> setCalled{false};
  // Written by the waiter before `done`, read after it.
  bool result = false;
  bool returnedAfterSet = false;
  std::unique_ptr<Error> error;
  std::thread thread;
};

class CEventUnlimitedWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CEventUnlimitedWaitTest, SetFromAnotherThreadWakesTheWaiter) {
  Waiter waiter(new CEvent, GetParam().wait);
  ASSERT_TRUE(waiter.AwaitAsleep()) << "the waiter returned before any Set";
  waiter.Set();
  ASSERT_TRUE(waiter.Finished(kBound)) << "Set did not wake the waiter";
  EXPECT_EQ(nullptr, waiter.error) << waiter.error->message;
  EXPECT_TRUE(waiter.result);
  EXPECT_TRUE(waiter.returnedAfterSet);
}

TEST_P(CEventUnlimitedWaitTest, SetBeforeTheWaitIsTaken) {
  CEvent* event = new CEvent;
  event->Set();
  Waiter waiter(event, GetParam().wait);
  ASSERT_TRUE(waiter.Finished(kBound)) << "a pending Set was not taken";
  EXPECT_EQ(nullptr, waiter.error);
  EXPECT_TRUE(waiter.result);
}

INSTANTIATE_TEST_SUITE_P(Waits, CEventUnlimitedWaitTest, ::testing::ValuesIn(kUnlimitedWaits),
                         CaseName);

// --- Signals ---------------------------------------------------------------

std::atomic<int> handled{0};
void CountSignal(int) { handled.fetch_add(1); }

// Installs a handler for SIGUSR1 without SA_RESTART, so that a blocked
// semaphore wait really comes back with EINTR.
class CEventSignalTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    handled = 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));
  }
  void TearDown() override { sigaction(SIGUSR1, &saved, nullptr); }

  struct sigaction saved;
};

const WaitCase kSignalWaits[] = {
    kUnlimitedWaits[0],
    kUnlimitedWaits[1],
    {"Wait5000", [](CEvent& event) { return event.Wait(5000); }},
};

TEST_P(CEventSignalTest, SignalDoesNotEndTheWait) {
  Waiter waiter(new CEvent, GetParam().wait);
  ASSERT_TRUE(waiter.AwaitAsleep());
  const pid_t tid = waiter.tid.load();
  ASSERT_EQ(0, pthread_kill(waiter.thread.native_handle(), SIGUSR1));
  // The kernel has delivered the signal (it is no longer pending) and the
  // waiter is asleep again, or it has returned.
  ASSERT_TRUE(AwaitState([&] {
    return waiter.Finished(milliseconds(0)) ||
           (!SignalPending(tid, SIGUSR1) && BlockedSyscall(tid) == SYS_futex);
  }));
  ASSERT_FALSE(waiter.Finished(milliseconds(0)))
      << "the signal ended the wait"
      << (waiter.error ? ": " + waiter.error->message : std::string());
  waiter.Set();
  ASSERT_TRUE(waiter.Finished(kBound));
  EXPECT_EQ(nullptr, waiter.error) << waiter.error->message;
  EXPECT_TRUE(waiter.result);
  EXPECT_TRUE(waiter.returnedAfterSet);
  EXPECT_EQ(1, handled.load());
}

INSTANTIATE_TEST_SUITE_P(Waits, CEventSignalTest, ::testing::ValuesIn(kSignalWaits), CaseName);

// --- Counting and time limits ----------------------------------------------

// Three Sets before any Wait let exactly three Waits through without sleeping;
// the fourth finds the count at 0 and times out.
TEST(CEventTest, CountsSets) {
  CEvent event;
  event.Set();
  event.Set();
  event.Set();
  // Run the three on their own thread so that a lost Set fails the test
  // instead of hanging it.
  auto three = std::async(std::launch::async, [&event] {
    const Clock::time_point start = Clock::now();
    event.Wait();
    const bool second = event.Wait(CEvent::kInfinite);
    const bool third = event.Wait(999);
    return second && third && SecondsSince(start) < 0.3;
  });
  if (three.wait_for(kBound) != std::future_status::ready) {
    for (int i = 0; i < 3; ++i) event.Set();
    FAIL() << "fewer than three Waits passed";
  }
  EXPECT_TRUE(three.get()) << "a Wait slept or failed although Sets were pending";

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.Wait(1000)) << "a fourth Wait passed after three Sets";
  EXPECT_GE(SecondsSince(start), 0.9);
}

struct TimeoutCase {
  unsigned long timeout;
  double atLeast;  // seconds
  double below;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "Wait(" << c.timeout << ")"; }

class CEventTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// The deadline is now plus timeout/1000 whole seconds: below one second is no
// wait at all, and one and a half seconds wait one.
TEST_P(CEventTimeoutTest, WaitsWholeSecondsOnly) {
  const TimeoutCase& c = GetParam();
  CEvent event;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.Wait(c.timeout));
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, c.atLeast);
  EXPECT_LT(waited, c.below);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CEventTimeoutTest,
                         ::testing::Values(TimeoutCase{0, 0.0, 0.3}, TimeoutCase{999, 0.0, 0.3},
                                           TimeoutCase{1000, 0.9, 1.4},
                                           TimeoutCase{1500, 0.9, 1.4}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           return "Wait" + std::to_string(info.param.timeout);
                         });

// The completion-signal pattern: what the setting thread wrote before Set is
// seen by the thread whose Wait returned. Run under TSan, this also checks
// that the sanitizer sees the hand-over.
TEST(CEventTest, SetHandsOverWhatWasWrittenBefore) {
  for (bool limited : {false, true}) {
    CEvent event;
    int answer = 0;
    std::thread producer([&] {
      answer = 42;
      event.Set();
    });
    bool taken = true;
    if (limited) {
      taken = event.Wait(5000);
    } else {
      event.Wait();
    }
    EXPECT_TRUE(taken);
    EXPECT_EQ(42, answer);
    producer.join();
  }
}

}  // namespace
