#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvwatch {

// Waits, at most `milliseconds`, until `condition` holds, checking it once at
// the start and again whenever a file in one of `dirs` is created, written,
// closed after writing, renamed or deleted (inotify): whatever the tools and
// tests wait for (a port listening, a file gone, a line in a log or journal)
// follows such a change. No wait without inotify: the condition is then
// checked once. Returns whether the condition came to hold.
bool WaitForChange(const std::vector<std::string>& dirs, const std::function<bool()>& condition,
                   int milliseconds);

}  // namespace kvwatch
