#include "CCriticalSection.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound(5000);  // Longest any step may take before it counts as hung.

// The system call the thread is blocked in, or -1 while it runs. Whether a
// thread sleeps on the lock is known only to the kernel; no event can say so.
long BlockedSyscall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

// Polls a kernel state for a bounded time: it observes, it does not order.
bool AwaitState(const std::function<bool()>& reached) {
  const Clock::time_point limit = Clock::now() + kBound;
  while (!reached()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A second thread that tries to take the lock and says when it has it.
class Contender {
 public:
  explicit Contender(CCriticalSection& section) : acquired(taken.get_future()) {
    thread = std::thread([this, &section] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      started = true;
      section.Lock();
      taken.set_value();
      section.Unlock();
    });
  }
  ~Contender() { thread.join(); }

  bool Has(milliseconds limit) { return acquired.wait_for(limit) == std::future_status::ready; }

  // True once the contender sleeps in the kernel on the lock, not having it.
  bool AwaitBlocked() {
    if (!AwaitState([this] { return started.load(); })) return false;
    return AwaitState(
               [this] { return Has(milliseconds(0)) || BlockedSyscall(tid) == SYS_futex; }) &&
           !Has(milliseconds(0));
  }

  std::promise<void> taken;
  std::future<void> acquired;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> started{false};
  std::thread thread;
};

// Holds the lock twice on a thread of its own and gives up one hold per
// UnlockOnce(). The section is on the heap so that, should a Lock never
// return, it can be left to the stuck thread instead of being destroyed
// under it.
class Owner {
 public:
  explicit Owner(CCriticalSection* section) : section(section) {
    thread = std::thread([this] {
      this->section->Lock();
      this->section->Lock();
      lockedTwice.set_value();
      for (std::promise<void>& step : unlock) {
        step.get_future().wait();
        this->section->Unlock();
      }
    });
  }
  ~Owner() {
    if (next < 2) {
      // A failed check left the lock held: give it up so the thread ends.
      if (!HoldsTwice()) {
        thread.detach();
        (void)section.release();
        return;
      }
      while (next < 2) UnlockOnce();
    }
    thread.join();
  }

  bool HoldsTwice() { return lockedTwiceFuture.wait_for(kBound) == std::future_status::ready; }
  void UnlockOnce() { unlock[next++].set_value(); }

  std::unique_ptr<CCriticalSection> section;
  std::promise<void> lockedTwice;
  std::future<void> lockedTwiceFuture = lockedTwice.get_future();
  std::promise<void> unlock[2];
  int next = 0;
  std::thread thread;
};

// The owner locks twice; another thread gets the lock only after the second
// Unlock. A plain mutex would hang on the second Lock; an error-checking one
// would refuse it and hand the lock over at the first Unlock.
TEST(CCriticalSectionTest, OtherThreadWaitsForTheLastUnlock) {
  Owner owner(new CCriticalSection);
  ASSERT_TRUE(owner.HoldsTwice()) << "the second Lock of the owning thread blocked";
  Contender contender(*owner.section);
  ASSERT_TRUE(contender.AwaitBlocked()) << "another thread took the lock while it was held";
  owner.UnlockOnce();
  // A lock released by that Unlock would be handed to the sleeping contender
  // at once; give it that moment before looking.
  EXPECT_FALSE(contender.Has(milliseconds(200))) << "the first of two Unlocks released the lock";
  owner.UnlockOnce();
  EXPECT_TRUE(contender.Has(kBound)) << "the second Unlock did not release the lock";
}

// The scope guard holds the lock while it lives and releases it on every
// path, the throwing one included.
TEST(CCriticalSectionTest, ScopeReleasesAlsoWhenLeftByAThrow) {
  CCriticalSection section;
  std::unique_ptr<Contender> contender;
  try {
    CCriticalSection::Scope hold(section);
    contender.reset(new Contender(section));
    ASSERT_TRUE(contender->AwaitBlocked()) << "another thread took the lock while it was held";
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(contender->Has(kBound)) << "the lock stayed held after the scope was left";
}

}  // namespace
