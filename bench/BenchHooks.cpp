#include "BenchHooks.h"

#include <atomic>

#include "AppBase.h"
#include "Hooks.h"

namespace {

std::atomic<AppBase*> attached{nullptr};
// Per thread, so that counting adds no shared cache line to the contention
// the multi-threaded trace benchmark measures.
thread_local uint64_t traceLines = 0;

}  // namespace

namespace benchhooks {

void Attach(AppBase* app) { attached.store(app); }

void Detach() { attached.store(nullptr); }

uint64_t TraceLinesOnThisThread() { return traceLines; }

void CountTraceLines(benchmark::State& state, uint64_t before) {
  state.counters["trace_lines"] = benchmark::Counter(static_cast<double>(traceLines - before),
                                                     benchmark::Counter::kAvgIterations);
}

}  // namespace benchhooks

namespace Kolvane {

void Log(const char* line) {
  ++traceLines;
  if (AppBase* app = attached.load()) app->Trace(line);
}

void Report(Error* error) {
  if (AppBase* app = attached.load()) {
    app->OnError(error);
    return;
  }
  delete error;
}

}  // namespace Kolvane
