#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

class AppBase;

// The runtime's hooks (Kolvane::Log, Kolvane::Report) for the benchmark
// programs. While an AppBase is attached, trace lines go where the detached
// agent sends them once its events log is open: AppBase::Trace, under the
// log's lock, into the events log file; reported Errors go to its OnError.
// Otherwise lines are made (the Tracer's formatting runs in full) and
// dropped, and Errors deleted, so a benchmark of something else measures
// the trace lines it causes without their write.
namespace benchhooks {

// Attach before the worker threads of a run start and detach after they have
// finished; `app` must outlive the attachment.
void Attach(AppBase* app);
void Detach();

// Trace lines that reached Kolvane::Log on the calling thread so far.
uint64_t TraceLinesOnThisThread();

// Sets the counter "trace_lines": the lines this thread traced per iteration
// since TraceLinesOnThisThread() returned `before`.
void CountTraceLines(benchmark::State& state, uint64_t before);

}  // namespace benchhooks
