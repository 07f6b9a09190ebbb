#include "Tracer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Error.h"
#include "Hooks.h"
#include "Printable.h"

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

namespace {

// A trace line's text as written: what came from outside (a job's title, a
// server's message) is escaped so that it can neither forge a line nor
// command a terminal that shows the log; the usual text needs no copy.
const char* Clean(const char* text, char* spare, size_t size) {
  const size_t length = strlen(text);
  if (!Printable::NeedsEscape(text, length, true)) return text;
  Printable::EscapeInto(text, length, true, spare, size);
  return spare;
}

}  // namespace

void Tracer::print(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char spare[2048];
  Write(Clean(text, spare, sizeof spare));
}

void Tracer::printQuietly(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char spare[2048];
  try {
    Write(Clean(text, spare, sizeof spare));
  } catch (Error* error) {
    delete error;
  }
}

namespace {

// Bumped in the child of every fork: the child's thread keeps the parent's
// thread-local values but not its thread id, which must then be asked again.
std::atomic<unsigned> forks{0};

void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

const bool kForksCounted = pthread_atfork(nullptr, nullptr, &CountFork) == 0;

// What stays the same from one line to the next in a thread: its id (a
// system call to ask) and the time stamp of the current second (a lock in the
// C library to make). A job writes several lines within the same second, so
// each thread formats its stamp once a second at most.
struct LineState {
  unsigned long threadId = 0;
  unsigned forkSeen = 0;
  bool known = false;
  time_t second = static_cast<time_t>(-1);
  char stamp[32] = {0};
};

}  // namespace

void Tracer::Write(const char* text) {
  thread_local LineState state;
  const unsigned forkNow = forks.load(std::memory_order_relaxed);
  if (!state.known || state.forkSeen != forkNow || !kForksCounted) {
    state.threadId = static_cast<unsigned long>(syscall(SYS_gettid));
    state.forkSeen = forkNow;
    state.known = true;
  }
  const time_t now = time(nullptr);
  if (now != state.second) {
    // localtime_r: many threads trace at once, each needs its own result.
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) throw new Error(1, "localtime", "Format");
    strftime(state.stamp, sizeof state.stamp, "%d/%m %H:%M:%S", &local);
    state.second = now;
  }
  // The same layout as FormatLine, made in one buffer without allocating
  // (the text is at most 2047 bytes); a channel name too long for it takes
  // the allocating way.
  char line[2400];
  const int length = snprintf(line, sizeof line, "kolvane:%lu:[%s]:%s:%s", state.threadId,
                              state.stamp, name.c_str(), text);
  if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
    Log(line);
    return;
  }
  std::string whole = "kolvane:" + std::to_string(state.threadId) + ":[" + state.stamp + "]:";
  whole += name;
  whole += ":";
  whole += text;
  Log(whole.c_str());
}

}  // namespace Kolvane
