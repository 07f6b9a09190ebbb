#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// The agent's orderly stop (SIGTERM): once it is asked for, no new exchange
// begins, and the one that stops waits, bounded, for those under way to end.
//
// Work that must not be cut short (the receiver serving one hook, a replay
// on its way to the server and its mark, the sender carrying out a request)
// runs inside a Work. A Work begun after the stop was asked for is refused
// (false), except the sender's, which must still carry out what the others
// queued before they end. Any thread; one instance lives as long as the
// process.
class OrderlyStop {
 public:
  using Clock = std::chrono::steady_clock;

  OrderlyStop() = default;
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

  // One piece of work, for its scope. Never throws.
  class Work {
   public:
    // `evenWhenStopping`: begun whatever the state (the sender).
    explicit Work(OrderlyStop& stop, bool evenWhenStopping = false);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    // False when refused: the stop was asked for first; nothing may begin.
    explicit operator bool() const { return begun; }

   private:
    OrderlyStop& stop;
    bool begun = false;
  };

  bool Stopping() const;
  // Waits `pause`, or less when the stop is asked for meanwhile. Returns
  // false when the stop was asked for (before or during the pause).
  bool Sleep(Clock::duration pause);
  // Asks for the stop, then waits until no Work is under way and `idle`
  // (asked with no Work under way) holds, or `limit` has passed. Returns
  // whether everything ended in time. Called once, by the thread that stops.
  bool StopAndWait(Clock::duration limit, const std::function<bool()>& idle);

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  int underWay = 0;
};
