// The offline jobs file on a real file in a private directory: storing a job
// as the agent does when the server is out of reach (OfflineState::Store, a
// durable append: the record is fdatasync'ed before it returns), reading the
// next unsent record back as a replay does (JobLog::ReadNext), and marking it
// sent once the server took it (JobLog::SetSent, durable too). The durable
// ones are slow by design; their figures depend on the disk under $TMPDIR
// (the context line bench_dir names its file system: on tmpfs the syncs cost
// nothing and the figures say nothing about a real disk). The durable ones
// are timed by the wall clock: their cost is mostly waiting for the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AppBase.h"
#include "BenchCheck.h"
#include "BenchDir.h"
#include "BenchHooks.h"
#include "Error.h"
#include "JobLog.h"

namespace {

const char kHookRequest[] = "ACC\t101\talice\tlaser-1\t3\t1\tws01\n";
// Records a read run goes through before it starts again from the first.
constexpr int kRecords = 1024;

// The replay run is never started: the records stay where the benchmark put
// them.
void NoRun(void* (*)(void*), void*) {}

off_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Writes `count` unsent records of the hook request to `path` at once, as
// the agent would have stored them one by one. Returns false on failure.
bool WriteUnsent(const std::string& path, int count) {
  JobLog::Record record;
  if (!JobLog::Fill(record, kHookRequest)) return false;
  std::string bytes;
  for (int i = 0; i < count; ++i)
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, JobLog::kFileMode);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

// Writes a file of kRecords unsent records at `path` and opens `log` on it;
// on failure, fails the benchmark and returns false.
bool OpenUnsent(benchmark::State& state, const std::string& path, JobLog& log) {
  try {
    if (!WriteUnsent(path, kRecords)) throw new Error("the jobs file could not be written");
    log.Open(path);
  } catch (Error* error) {
    benchcheck::Fail(state, error->message);
    delete error;
    return false;
  }
  return true;
}

void BM_StoreOfflineJob(benchmark::State& state) {
  BenchDir dir;
  AppBase app(static_cast<AppBase::TypeClient>(4), "bench", "", "", "");
  app.eventLogPath = dir / "events.log";
  app.jobLogPath = dir / "jobs.log";
  app.offlineState.startRun = &NoRun;
  CString request(kHookRequest);
  long jobId = 0;
  try {
    // The file's creation (and its directory's sync) happens once, untimed.
    app.SaveJob(request, jobId);
  } catch (Error* error) {
    benchcheck::Fail(state, error->message);
    delete error;
    return;
  }
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) {
    try {
      app.SaveJob(request, jobId);
    } catch (Error* error) {
      benchcheck::Fail(state, error->message);
      delete error;
      break;
    }
  }
  benchhooks::CountTraceLines(state, before);
  state.SetBytesProcessed(state.iterations() * JobLog::kRecordSize);
  if (!state.error_occurred() &&
      (jobId != -1 || SizeOf(app.jobLogPath) != (state.iterations() + 1) * JobLog::kRecordSize))
    benchcheck::Fail(state, "the jobs file does not hold every record stored");
}
BENCHMARK(BM_StoreOfflineJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadOfflineJob(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir / "jobs.log";
  JobLog log;
  if (!OpenUnsent(state, path, log)) return;
  JobLog::Record record;
  for (auto _ : state) {
    try {
      if (!log.ReadNext(record)) {
        // Through the file: the replay starts again from its first record.
        log.readPos = 0;
        if (!log.ReadNext(record)) throw new Error("no unsent record in the jobs file");
      }
    } catch (Error* error) {
      benchcheck::Fail(state, error->message);
      delete error;
      break;
    }
    benchmark::DoNotOptimize(&record);
  }
  if (!state.error_occurred() && JobLog::Text(record) != kHookRequest)
    benchcheck::Fail(state, "the record read is not the one stored");
}
BENCHMARK(BM_ReadOfflineJob);

void BM_MarkOfflineJobSent(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir / "jobs.log";
  JobLog log;
  if (!OpenUnsent(state, path, log)) return;
  JobLog::Record record;
  int marked = 0;
  for (auto _ : state) {
    try {
      if (!log.ReadNext(record)) {
        // Every record is marked: a fresh file of unsent ones, untimed.
        state.PauseTiming();
        const bool rewritten = WriteUnsent(path, kRecords);
        log.readPos = 0;
        state.ResumeTiming();
        if (!rewritten || !log.ReadNext(record))
          throw new Error("the jobs file could not be rewritten");
      }
      log.SetSent();
      ++marked;
    } catch (Error* error) {
      benchcheck::Fail(state, error->message);
      delete error;
      break;
    }
  }
  if (state.error_occurred() || marked == 0) return;
  // The last record marked is on the file: its first byte is 1.
  if (log.SentAt(log.readPos - JobLog::kRecordSize) != 1)
    benchcheck::Fail(state, "the record was not marked sent");
}
BENCHMARK(BM_MarkOfflineJobSent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
