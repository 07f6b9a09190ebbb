#pragma once

#include <ctime>
#include <string>

namespace Kolvane {

// A named trace channel. Every call to print writes one line
//   kolvane:<thread id>:[dd/mm HH:MM:SS]:<name>:<text>
// through Kolvane::Log. Cheap to make: a temporary per line is usual.
// Any thread; holds no shared state.
class Tracer {
 public:
  explicit Tracer(const char* name) : name(name) {}

  // printf-style; the text is cut to 2047 bytes. Throws a system-call Error
  // for "localtime" from "Format" when the local time cannot be had (nothing
  // is written then).
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // As print, but a line that cannot be made is dropped instead of thrown:
  // for diagnostics that must never change what their caller does.
  void printQuietly(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The line print writes, without its line feed (kept apart so the layout
  // can be checked against a fixed time and thread).
  static std::string FormatLine(unsigned long threadId, const struct tm& local,
                                const std::string& channel, const char* text);

  std::string name;

 private:
  // Writes `text` as one line; throws as print.
  void Write(const char* text);
};

}  // namespace Kolvane
