#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvcrash {

// Waits, at most `milliseconds`, until `condition` holds, checking it once
// at the start and again whenever a file in one of `dirs` is created,
// written, renamed or deleted (inotify): the conditions waited on here (a
// port listening, a file gone, a line in the journal) each follow such a
// change. Returns whether the condition came to hold.
bool WaitForChange(const std::vector<std::string>& dirs, const std::function<bool()>& condition,
                   int milliseconds);

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace kvcrash
