#pragma once

#include <benchmark/benchmark.h>

#include <string>

// A benchmark whose run went wrong (its operation failed, or its result was
// not the expected bytes) is reported by benchmark but does not change the
// program's exit status; Fail marks it so that main exits 1 and the smoke
// runs catch it.
namespace benchcheck {

// SkipWithError with `why`, remembered for the exit status. Any thread.
void Fail(benchmark::State& state, const std::string& why);
// Whether any benchmark of this process failed.
bool AnyFailed();

}  // namespace benchcheck
