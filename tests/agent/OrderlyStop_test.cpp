// The orderly stop's bookkeeping on real threads: what it waits for, what it
// refuses, and its bound.
#include "OrderlyStop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Work under way holds the stop until it ends; work begun after the stop
// is refused, except the sender's, which is counted and waited for too.
TEST(OrderlyStopTest, WaitsForWorkUnderWayAndRefusesNewWork) {
  OrderlyStop stop;
  std::promise<void> inside, release;
  std::thread worker([&] {
    OrderlyStop::Work work(stop);
    ASSERT_TRUE(static_cast<bool>(work));
    inside.set_value();
    release.get_future().wait();
  });
  inside.get_future().wait();
  std::future<bool> stopped = std::async(
      std::launch::async, [&] { return stop.StopAndWait(seconds(10), [] { return true; }); });
  // The stop has been asked for once a new Work is refused (the other
  // thread sets it first thing; bounded, so a fault fails instead of hanging).
  const auto limit = OrderlyStop::Clock::now() + seconds(10);
  bool refused = false;
  while (!refused && OrderlyStop::Clock::now() < limit) {
    OrderlyStop::Work late(stop);
    refused = !late;
    if (!refused) std::this_thread::yield();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(milliseconds(0)));
  {
    OrderlyStop::Work sender(stop, true);
    EXPECT_TRUE(static_cast<bool>(sender));
  }
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(milliseconds(0)))
      << "the first work is still under way";
  release.set_value();
  worker.join();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(seconds(10)));
  EXPECT_TRUE(stopped.get());
}

// The stop waits for `idle` as well, and gives up at its limit.
TEST(OrderlyStopTest, GivesUpAtItsLimitWhileNotIdle) {
  OrderlyStop stop;
  const auto before = OrderlyStop::Clock::now();
  EXPECT_FALSE(stop.StopAndWait(milliseconds(200), [] { return false; }));
  EXPECT_GE(OrderlyStop::Clock::now() - before, milliseconds(200));
}

// A pause ends as soon as the stop is asked for, and none is waited out
// after it.
TEST(OrderlyStopTest, APauseEndsAtTheStop) {
  OrderlyStop stop;
  std::future<bool> paused =
      std::async(std::launch::async, [&] { return stop.Sleep(std::chrono::hours(1)); });
  EXPECT_TRUE(stop.StopAndWait(seconds(10), [] { return true; }));
  ASSERT_EQ(std::future_status::ready, paused.wait_for(seconds(10)));
  EXPECT_FALSE(paused.get());
  EXPECT_FALSE(stop.Sleep(std::chrono::hours(1)));
  EXPECT_TRUE(OrderlyStop().Sleep(milliseconds(1))) << "a full pause without a stop";
}

}  // namespace
