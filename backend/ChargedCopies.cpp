#include "ChargedCopies.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ChargedCopies {

namespace {

// "*cupsManualCopies: True" (PPD values are case-sensitive keywords, but a
// hand-edited PPD with "true" means the same); the value may be quoted.
bool ValueIsTrue(const std::string& line, size_t from) {
  size_t at = line.find_first_not_of(" \t\"", from);
  if (at == std::string::npos) return false;
  return strncasecmp(line.c_str() + at, "true", 4) == 0;
}

}  // namespace

Maker FromPpd(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "PPD " + path + ": " + strerror(errno);
    return Maker::kPrinter;
  }
  static const char kKey[] = "*cupsManualCopies:";
  const size_t keyLength = sizeof kKey - 1;
  Maker maker = Maker::kPrinter;
  std::string line;
  char chunk[65536];
  size_t total = 0;
  bool found = false;
  while (!found && total < kMaxPpdBytes) {
    const ssize_t n = read(fd, chunk, std::min(sizeof chunk, kMaxPpdBytes - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = chunk[i];
      if (c != '\n' && c != '\r') {
        // Only a line's start can hold the keyword: the rest of a long line
        // (a PostScript invocation) is skipped, not kept.
        if (line.size() < kMaxPpdLine) line += c;
        continue;
      }
      if (line.compare(0, keyLength, kKey) == 0) {
        maker = ValueIsTrue(line, keyLength) ? Maker::kFilters : Maker::kPrinter;
        found = true;
      }
      line.clear();
    }
  }
  if (!found && line.compare(0, keyLength, kKey) == 0)
    maker = ValueIsTrue(line, keyLength) ? Maker::kFilters : Maker::kPrinter;
  close(fd);
  return maker;
}

long Charged(bool fromFile, long jobCopies, Maker maker, long streamCopies, bool copiesInStream) {
  jobCopies = std::max(1L, jobCopies);
  streamCopies = std::max(1L, streamCopies);
  if (fromFile) return jobCopies * streamCopies;
  if (copiesInStream) return streamCopies;
  return maker == Maker::kPrinter ? jobCopies : 1;
}

}  // namespace ChargedCopies
