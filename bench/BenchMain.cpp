// The benchmark programs' main: benchmark's own, plus the file system the
// private directories are made on (the durable writes' figures depend on
// it), and exit status 1 when any benchmark failed.
#include <benchmark/benchmark.h>

#include <atomic>

#include "BenchCheck.h"
#include "BenchDir.h"

namespace {

std::atomic<bool> failed{false};

}  // namespace

namespace benchcheck {

void Fail(benchmark::State& state, const std::string& why) {
  failed.store(true);
  state.SkipWithError(why.c_str());
}

bool AnyFailed() { return failed.load(); }

}  // namespace benchcheck

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string parent = BenchDir::Parent();
  benchmark::AddCustomContext("bench_dir", parent + " (" + BenchDir::FileSystemOf(parent) + ")");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return benchcheck::AnyFailed() ? 1 : 0;
}
