/*
 * Sleeps in poll on an inotify descriptor and re-evaluates the condition on waking; events are
 * only a hint to look again, so their contents are discarded.
 */
#include "WaitForChange.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kvwatch {

bool WaitForChange(const std::vector<std::string>& dirs, const std::function<bool()>& condition,
                   int milliseconds) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return condition();
  for (const std::string& dir : dirs)
    inotify_add_watch(
        watch, dir.c_str(),
        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  // Watching first, then checking: a change between the two still wakes us.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool held = condition();
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Also keeps a negative timeout, which means wait forever, from reaching poll; under 1 ms left
    // truncates to 0 and ends the wait.
    if (left <= 0) break;
    struct pollfd ready = {watch, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left));
    // A signal (EINTR) just leads to another check and a recomputed timeout.
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char events[4096];
      // Empties the queue, or the next poll would return at once; IN_NONBLOCK makes the last read
      // fail instead of hanging.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    // Runs after a timeout too, so the deadline gets a final check.
    held = condition();
  }
  close(watch);
  return held;
}

}  // namespace kvwatch
