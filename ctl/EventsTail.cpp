/*
 * Collects the last entries of a log that is split over numbered generations. Read walks the
 * generations from 0 up to 9, has ReadWhole load one and Parse cut it into entries, and puts each
 * older batch in front of what it already holds, so the result stays oldest first. The functions
 * share no state beyond arguments and results.
 */
#include "EventsTail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Failure.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD (HH:MM:SS)" followed by a tab.
bool StartsEntry(const std::string& line) {
  // In the pattern d stands for one digit and any other character for itself. Ranges are not
  // checked, so 9999-99-99 (99:99:99) also starts an entry.
  static const char kPattern[] = "dddd-dd-dd (dd:dd:dd)\t";
  if (line.size() < sizeof kPattern - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kPattern; ++i) {
    if (kPattern[i] == 'd' ? !IsDigit(line[i]) : line[i] != kPattern[i]) return false;
  }
  return true;
}

// Reads a whole file; false with `error` set when it cannot be read, false
// with an empty `error` when it does not exist.
bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing generation leaves the error empty, so Read ends there without reporting a failure.
    if (errno != ENOENT) error = path + ": " + kvctl::ErrnoText("open", "EventsTail::Read");
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = path + ": " + kvctl::ErrnoText("read", "EventsTail::Read");
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace

std::string EventsTail::Generation(const std::string& configuredPath, int n) {
  // A path under four characters has no extension to keep, so the number goes at its end.
  // Otherwise events.log with n 2 gives events_2.log.
  if (configuredPath.size() < 4) return configuredPath + "_" + std::to_string(n);
  const size_t split = configuredPath.size() - 4;
  return configuredPath.substr(0, split) + "_" + std::to_string(n) + configuredPath.substr(split);
}

std::vector<EventsTail::Entry> EventsTail::Parse(const std::string& text) {
  std::vector<Entry> entries;
  bool inEntry = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (StartsEntry(line)) {
      const size_t tab = line.find('\t');
      entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
      inEntry = true;
    } else if (line.compare(0, 8, "kolvane:") == 0) {
      inEntry = false;  // a trace line ends the entry before it
    } else if (inEntry) {
      // Lines before the first stamp, or after a trace line, have no entry to join and are
      // dropped.
      entries.back().text += "\n" + line;
    }
  }
  // A multi-line message ends with its own line feed: no empty last line.
  for (Entry& entry : entries)
    while (!entry.text.empty() && entry.text.back() == '\n') entry.text.pop_back();
  return entries;
}

EventsTail::Result EventsTail::Read(const std::string& configuredPath, size_t count) {
  Result result;
  result.path = Generation(configuredPath, 0);
  for (int n = 0; n <= 9 && result.entries.size() < count; ++n) {
    std::string text;
    if (!ReadWhole(Generation(configuredPath, n), text, result.error)) break;
    if (n == 0) result.exists = true;
    std::vector<Entry> older = Parse(text);
    const size_t wanted = count - result.entries.size();
    // Only the newest of the older batch are kept: with count 20 and 15 entries in hand, wanted is
    // 5 and a batch of 30 loses its first 25.
    if (older.size() > wanted) older.erase(older.begin(), older.end() - static_cast<long>(wanted));
    result.entries.insert(result.entries.begin(), older.begin(), older.end());
  }
  return result;
}
