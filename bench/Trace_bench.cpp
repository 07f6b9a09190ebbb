// One trace line through the detached agent's path: Tracer::print formats it
// (local time, thread id), Kolvane::Log hands it to AppBase::Trace, which
// takes the events log's lock, counts it towards the rotation size and writes
// it through the standard error stream, attached to events_0.log in a private
// directory. Run with 1, 2 and 4 threads, which contend for that one lock;
// the figures are wall-clock time per line and lines per second over all
// threads. BM_TraceLineMadeOnly makes the same line with no events log
// attached (formatted, then dropped), which separates the line's making from
// its lock and write.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "AppBase.h"
#include "BenchCheck.h"
#include "BenchDir.h"
#include "BenchHooks.h"
#include "Tracer.h"

namespace {

const char kLineEnd[] = ":Socket:closing: 7\n";

// One run's events log: made and opened by thread 0 before the threads
// start, checked and removed after they have all finished.
struct EventsLog {
  BenchDir dir;
  AppBase app{static_cast<AppBase::TypeClient>(4), "bench", "", "", ""};
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The lines of this run in all generations; false when the oldest
// generations may have been dropped (so the count says nothing).
bool CountLines(const EventsLog& log, size_t& lines) {
  lines = 0;
  if (!ReadFile(log.dir / "events_9.log").empty()) return false;
  for (int n = 0; n <= 8; ++n)
    lines += Count(ReadFile(log.dir / ("events_" + std::to_string(n) + ".log")), kLineEnd);
  return true;
}

void BM_TraceLine(benchmark::State& state) {
  static std::unique_ptr<EventsLog> log;
  if (state.thread_index() == 0) {
    log.reset(new EventsLog);
    log->app.eventLogPath = log->dir / "events.log";
    // The agent's first entry opens generation 0 and attaches standard
    // error to it.
    CString opening("benchmark: events log opened");
    log->app.Log(opening);
    if (!log->app.errorLog.IsOpen()) benchcheck::Fail(state, "the events log did not open");
    benchhooks::Attach(&log->app);
  }
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) Kolvane::Tracer("Socket").print("closing: %d", 7);
  state.SetItemsProcessed(state.iterations());
  benchhooks::CountTraceLines(state, before);
  if (state.thread_index() == 0) {
    // Every thread has left the loop by now.
    benchhooks::Detach();
    log->app.errorLog.stream.flush();
    size_t lines = 0;
    const size_t expected =
        static_cast<size_t>(state.iterations()) * static_cast<size_t>(state.threads());
    if (!state.error_occurred() && CountLines(*log, lines) && lines != expected)
      benchcheck::Fail(state, "the events log does not hold every line traced");
    log.reset();
  }
}
BENCHMARK(BM_TraceLine)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_TraceLineMadeOnly(benchmark::State& state) {
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) Kolvane::Tracer("Socket").print("closing: %d", 7);
  state.SetItemsProcessed(state.iterations());
  benchhooks::CountTraceLines(state, before);
}
BENCHMARK(BM_TraceLineMadeOnly)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
