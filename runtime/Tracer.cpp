#include "Tracer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "Error.h"
#include "Hooks.h"

namespace Kolvane {

std::string Tracer::FormatLine(unsigned long threadId, const struct tm& local,
                               const std::string& channel, const char* text) {
  char when[200];
  strftime(when, sizeof when, "%d/%m %H:%M:%S", &local);
  std::string line = "kolvane:";
  line += std::to_string(threadId);
  line += ":[";
  line += when;
  line += "]:";
  line += channel;
  line += ":";
  line += text;
  return line;
}

void Tracer::print(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Write(text);
}

void Tracer::printQuietly(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  try {
    Write(text);
  } catch (Error* error) {
    delete error;
  }
}

void Tracer::Write(const char* text) {
  // localtime_r: many threads trace at once, each needs its own result.
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) throw new Error(1, "localtime", "Format");

  const unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));
  Log(FormatLine(tid, local, name, text).c_str());
}

}  // namespace Kolvane
