#include "OrderlyStop.h"

OrderlyStop::Work::Work(OrderlyStop& stop, bool evenWhenStopping) : stop(stop) {
  std::lock_guard<std::mutex> hold(stop.mutex);
  if (stop.stopping && !evenWhenStopping) return;
  ++stop.underWay;
  begun = true;
}

OrderlyStop::Work::~Work() {
  if (!begun) return;
  std::lock_guard<std::mutex> hold(stop.mutex);
  --stop.underWay;
  stop.changed.notify_all();
}

bool OrderlyStop::Stopping() const {
  std::lock_guard<std::mutex> hold(mutex);
  return stopping;
}

bool OrderlyStop::Sleep(Clock::duration pause) {
  std::unique_lock<std::mutex> hold(mutex);
  return !changed.wait_until(hold, Clock::now() + pause, [this] { return stopping; });
}

bool OrderlyStop::StopAndWait(Clock::duration limit, const std::function<bool()>& idle) {
  std::unique_lock<std::mutex> hold(mutex);
  stopping = true;
  // Wakes the pauses (Sleep): nobody waits out a pause once stopping.
  changed.notify_all();
  // Whatever is queued is queued by work under way, whose end wakes this
  // wait: with none under way, `idle` can only become true (the sender, the
  // one Work still begun while stopping, takes what is queued inside a
  // Work, taken before it looks at the queue).
  return changed.wait_until(hold, Clock::now() + limit, [&] { return underWay == 0 && idle(); });
}
