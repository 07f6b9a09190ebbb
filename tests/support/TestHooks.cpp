/*
 * Collects trace lines and reported Errors in process-wide containers, so that a test can take,
 * count or wait for what other threads wrote. Log and Report append under one mutex, and every
 * reader holds the same one. Log also wakes the waiting tests and hands the line to the current
 * observer, if one is set.
 */
#include "TestHooks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "Hooks.h"

namespace {

// Never destroyed: detached worker threads may still trace or report while
// the process runs its exit-time destructors.
std::mutex& Guard() {
  static std::mutex* guard = new std::mutex;
  return *guard;
}
std::condition_variable& Added() {
  static std::condition_variable* added = new std::condition_variable;
  return *added;
}
std::vector<std::string>& Lines() {
  static std::vector<std::string>* lines = new std::vector<std::string>;
  return *lines;
}
std::vector<std::unique_ptr<Error>>& Reported() {
  static std::vector<std::unique_ptr<Error>>* reported = new std::vector<std::unique_ptr<Error>>;
  return *reported;
}

using Observer = std::function<void(const std::string&)>;
std::shared_ptr<const Observer>& Observing() {
  static std::shared_ptr<const Observer>* observing = new std::shared_ptr<const Observer>;
  return *observing;
}

}  // namespace

namespace Kolvane {

void Log(const char* line) {
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard<std::mutex> hold(Guard());
    Lines().emplace_back(line);
    Added().notify_all();
    // The copy keeps the observer alive through the call below, even if ObserveTraceLines replaces
    // it meanwhile. A replaced observer can therefore still see a line already on its way.
    observer = Observing();
  }
  // Outside the lock: the observer may trace or take lines itself.
  if (observer) (*observer)(line);
}

void Report(Error* error) {
  std::lock_guard<std::mutex> hold(Guard());
  // The container owns the pointer from here on, so the reporter must neither delete it nor report
  // it twice.
  Reported().emplace_back(error);
}

}  // namespace Kolvane

namespace testhooks {

std::vector<std::string> TakeTraceLines() {
  std::lock_guard<std::mutex> hold(Guard());
  std::vector<std::string> taken;
  taken.swap(Lines());
  return taken;
}

std::vector<std::unique_ptr<Error>> TakeReported() {
  std::lock_guard<std::mutex> hold(Guard());
  std::vector<std::unique_ptr<Error>> taken;
  taken.swap(Reported());
  return taken;
}

namespace {

// The caller holds Guard(), which is not recursive. Lines shorter than `suffix` are skipped first,
// since the subtraction would wrap around.
size_t CountLocked(const std::string& suffix) {
  size_t count = 0;
  for (const std::string& line : Lines())
    if (line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++count;
  return count;
}

}  // namespace

size_t CountTraceLinesEndingWith(const std::string& suffix) {
  std::lock_guard<std::mutex> hold(Guard());
  return CountLocked(suffix);
}

bool WaitForTraceLineEndingWith(const std::string& suffix, int milliseconds) {
  std::unique_lock<std::mutex> hold(Guard());
  // The condition is tested before any waiting, so a matching line collected earlier returns true
  // at once.
  return Added().wait_for(hold, std::chrono::milliseconds(milliseconds),
                          [&] { return CountLocked(suffix) > 0; });
}

void ObserveTraceLines(std::function<void(const std::string&)> observer) {
  std::shared_ptr<const Observer> observing;
  if (observer) observing = std::make_shared<const Observer>(std::move(observer));
  std::lock_guard<std::mutex> hold(Guard());
  // The previous observer leaves through `observing`, declared before the lock and so released
  // after it: destructors of what it captured may trace without a deadlock.
  Observing().swap(observing);
}

}  // namespace testhooks
