#pragma once

#include <string>
#include <vector>

// The last entries of the agent's events log, trace lines left out. An entry
// starts with its time stamp "YYYY-MM-DD (HH:MM:SS)" and a tab; the lines of
// a multi-line message follow without one. Trace lines ("kolvane:...") sit
// between entries and are skipped. Generations are read from the newest
// (events_0.log) back until enough entries are found. Any thread.
class EventsTail {
 public:
  struct Entry {
    std::string time;  // "2026-12-16 (17:20:03)"
    std::string text;  // the message, its lines joined by line feeds
  };
  struct Result {
    // Newest generation's path (what was read first).
    std::string path;
    bool exists = false;
    // Set when a generation could not be read: why.
    std::string error;
    // Oldest first; at most the count asked for.
    std::vector<Entry> entries;
  };

  // The last `count` entries of the log whose configured path is
  // `configuredPath` ("/var/log/kolvane/events.log").
  static Result Read(const std::string& configuredPath, size_t count);
  // Generation n's path: the configured path's last four characters are the
  // extension, the rest the stem: stem_nextension.
  static std::string Generation(const std::string& configuredPath, int n);
  // The entries of one generation's text, in order.
  static std::vector<Entry> Parse(const std::string& text);
};
