/*
 * Lets a caller sleep on inotify until its condition holds or time runs out, and reads files
 * whole. Events only trigger a new check; the condition alone decides the result.
 */
#include "FileWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kvcrash {

bool WaitForChange(const std::vector<std::string>& dirs, const std::function<bool()>& condition,
                   int milliseconds) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify nothing can wake the wait, so the condition is checked once and the time limit
  // goes unused.
  if (watch < 0) return condition();
  for (const std::string& dir : dirs)
    inotify_add_watch(watch, dir.c_str(),
                      IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  // Watching first, then checking: a change between the two still wakes us.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool held = condition();
  while (!held) {
    // Counted from the fixed deadline, so a stream of events or signals cannot lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{watch, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char events[4096];
      // Empties the non-blocking queue, or the next poll would return at once for events already
      // seen.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    held = condition();
  }
  close(watch);
  return held;
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace kvcrash
