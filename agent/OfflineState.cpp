#include "OfflineState.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "AppBase.h"
#include "Error.h"
#include "Split.h"
#include "Thread.h"
#include "Tracer.h"

namespace {

const char kTooLong[] =
    "Foi recebida uma mensagem maior do que o esperado e não pôde ser arquivada.";

}  // namespace

OfflineState::OfflineState(AppBase& app) : app(app) {
  // Only spread matters here, not secrecy: the kernel's random bytes when it
  // gives them at once, the clock and the pid otherwise.
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    seed = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid());
  }
  jitter.seed(seed);
}

unsigned long OfflineState::NextPauseMs() {
  const unsigned long full = app.syncRetryInterval;
  if (full < 2) return full;
  std::uniform_int_distribution<unsigned long> draw(full / 2, full);
  return draw(jitter);
}

std::string OfflineState::DamagedPath() const {
  const std::string& path = app.jobLogPath;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
         "jobs.damaged";
}

void OfflineState::OpenFile() {
  if (!jobLog.IsOpen()) jobLog.Open(app.jobLogPath);
}

void OfflineState::EnsureRun() {
  if (running) return;
  running = true;
  try {
    Kolvane::Tracer("AppBase").print("replaying offline jobs...");
  } catch (Error* error) {
    delete error;
  }
  try {
    startRun.load()(&OfflineState::Run, this);
  } catch (Error* error) {
    // No run: the next Store or change to offline tries again.
    running = false;
    app.OnError(error);
  }
}

void OfflineState::StartThread(void* (*body)(void*), void* arg) {
  Thread run;
  run.Open(body, arg);
}

void OfflineState::SetOnline(bool value) {
  CCriticalSection::Scope hold(lock);
  online = value;
  // Also when already offline: a run whose start failed is tried again here.
  if (!value) EnsureRun();
}

void OfflineState::CheckOffline() {
  struct stat status;
  if (stat(app.jobLogPath.c_str(), &status) != 0) return;
  CCriticalSection::Scope hold(lock);
  if (!online) return;
  if (!running) readAtOnce = true;
  online = false;
  EnsureRun();
}

void OfflineState::Store(const CString& request, long& jobId, JobLog::Place* place) {
  CCriticalSection::Scope hold(lock);
  OpenFile();
  JobLog::Record record;
  // The file is opened (or created) first, even for a request it cannot take.
  if (!JobLog::Fill(record, request)) throw new Error(kTooLong);
  const int64_t offset = jobLog.Save(record);
  jobId = -1;
  if (place != nullptr) {
    try {
      *place = jobLog.PlaceOf(offset);
    } catch (Error* error) {
      // Without its place a late answer cannot mark it: replayed, at least once.
      app.OnError(error);
    }
  }
  EnsureRun();
}

bool OfflineState::ReadJob(JobLog::Record& record) {
  CCriticalSection::Scope hold(lock);
  OpenFile();
  const bool found = jobLog.ReadNext(record);
  if (!found) {
    online = true;
    jobLog.Pack();
  }
  return found;
}

void OfflineState::SetSent() {
  CCriticalSection::Scope hold(lock);
  jobLog.SetSent();
}

bool OfflineState::IsPending(const JobLog::Place& place) {
  CCriticalSection::Scope hold(lock);
  // Only a drain closes the file, and it deletes it: a record of a closed
  // file is gone.
  if (!jobLog.IsOpen()) return false;
  if (!jobLog.PlaceOf(place.offset).SameFile(place)) return false;
  return jobLog.SentAt(place.offset) == 0;
}

bool OfflineState::MarkDone(const JobLog::Place& place) {
  CCriticalSection::Scope hold(lock);
  if (!jobLog.IsOpen() || !jobLog.PlaceOf(place.offset).SameFile(place)) return false;
  if (jobLog.SentAt(place.offset) != 0) return false;
  jobLog.SetSentAt(place.offset);
  return true;
}

bool OfflineState::Pause() {
  // Only the stop shortens the pause.
  return app.orderlyStop.Sleep(std::chrono::milliseconds(NextPauseMs()));
}

void* OfflineState::Run(void* self) {
  OfflineState* state = static_cast<OfflineState*>(self);
  bool pause = true;
  {
    CCriticalSection::Scope hold(state->lock);
    pause = !state->readAtOnce;
    state->readAtOnce = false;
  }
  if (pause && !state->Pause()) return nullptr;
  for (;;) {
    bool drained = false;
    bool failed = true;
    {
      // A step (a record sent and marked) is not cut short by a stop, and
      // none begins after it: the records left are replayed at the next
      // start.
      OrderlyStop::Work work(state->app.orderlyStop);
      if (!work) return nullptr;
      state->app.Guarded([state, &drained, &failed] {
        drained = state->Step();
        failed = false;
      });
    }
    if (drained) return nullptr;
    // A passing cause (I/O, a full disk, memory): the same step again later.
    if (failed && !state->Pause()) return nullptr;
  }
}

bool OfflineState::Step() {
  JobLog::Record record;
  JobLog::Place place;
  {
    CCriticalSection::Scope hold(lock);
    OpenFile();
    if (unmarked >= 0) {
      Mark(unmarked, unmarkedWithdrawal);
      unmarked = -1;
    }
    bool damaged = false;
    if (!jobLog.ReadNext(record, damaged)) {
      // Deleted, online and the run over in one hold of the lock: a Store
      // after this finds no run and starts one.
      // Online first: whoever sees the file gone sees the state online.
      online = true;
      jobLog.Pack();
      running = false;
      return true;
    }
    const int64_t offset = jobLog.readPos - JobLog::kRecordSize;
    replaying = offset;
    try {
      place = jobLog.PlaceOf(offset);
      if (damaged) {
        KeepDamaged(record, offset);
        jobLog.SetSentAt(offset);
        return false;
      }
    } catch (...) {
      jobLog.readPos = offset;  // the same record again after the pause
      replaying = -1;
      throw;
    }
  }
  const bool withdrawal = JobLog::IsWithdrawal(record);

  const CString request = JobLog::Text(record);
  if (request.size() < 4) {
    // Too short to be a request (the agent only stores whole "ACC" lines):
    // a damaged record. Reported and passed over, so that it neither ends the
    // agent nor holds back the records behind it.
    app.OnError(("Registro inválido ignorado no arquivo offline de jobs: \"" + request + "\"").c_str());
  } else {
    bool taken = false;
    try {
      taken = Replay(record, place);
    } catch (...) {
      CCriticalSection::Scope hold(lock);
      jobLog.readPos = place.offset;
      replaying = -1;
      throw;
    }
    if (!taken) {
      // Not taken, and the agent stops: the same record first at the next
      // start.
      CCriticalSection::Scope hold(lock);
      jobLog.readPos = place.offset;
      replaying = -1;
      return false;
    }
  }
  CCriticalSection::Scope hold(lock);
  replaying = -1;
  // Taken by the server: if marking fails, the next step marks it first
  // instead of sending it again.
  unmarked = place.offset;
  unmarkedWithdrawal = withdrawal;
  Mark(place.offset, withdrawal);
  unmarked = -1;
  return false;
}

void OfflineState::Mark(int64_t offset, bool withdrawal) {
  if (withdrawal)
    jobLog.SetWithdrawnAt(offset);
  else
    jobLog.SetSentAt(offset);
}

namespace {

// The fields of a request line (its line feed left out).
std::vector<std::string> Fields(const std::string& request) {
  std::string line = request;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return kvlib::algorithm::Split(line, '\t');
}

}  // namespace

bool OfflineState::Withdraw(const CString& request) {
  CCriticalSection::Scope hold(lock);
  if (online) return false;
  OpenFile();
  // "DEL", job id, user, printer, host; a stored job is "ACC", job id, user,
  // printer, pages, copies, host, title.
  const std::vector<std::string> del = Fields(request);
  const bool named = del.size() >= 5;
  const int64_t stored =
      !named ? -1
             : jobLog.FindUnsent(
                   [&del](const JobLog::Record& record) {
                     const std::vector<std::string> acc = Fields(JobLog::Text(record));
                     return acc.size() >= 7 && acc[0] == "ACC" && acc[1] == del[1] &&
                            acc[2] == del[2] && acc[3] == del[3] && acc[6] == del[4];
                   },
                   replaying);
  const std::string job = del.size() > 1 ? del[1] : std::string();
  if (stored >= 0) {
    // Never sent: marked taken, it is never replayed, and the server never
    // hears of it.
    jobLog.SetSentAt(stored);
    app.OnError(("Trabalho " + job +
                 " retirado enquanto offline: o registro guardado foi marcado como processado e "
                 "não será reenviado.")
                    .c_str());
    return true;
  }
  // The server may have the job (accounted before the agent went offline,
  // or being replayed now): the withdrawal waits in order behind it.
  JobLog::Record record;
  if (!JobLog::FillWithdrawal(record, request)) throw new Error(kTooLong);
  jobLog.Save(record);
  EnsureRun();
  app.OnError(("Retirada do trabalho " + job +
               " guardada no arquivo offline: será enviada ao servidor na sincronização.")
                  .c_str());
  return true;
}

bool OfflineState::Replay(const JobLog::Record& record, const JobLog::Place& place) {
  CString request = JobLog::Text(record);
  Kolvane::Tracer("OfflineState")
      .printQuietly("replaying the record at offset %lld", static_cast<long long>(place.offset));
  for (;;) {
    // A fresh event per request: no late Set can end a later wait.
    CEvent event;
    long jobId = 0;
    short status = 0;
    CString message;
    if (JobLog::IsWithdrawal(record))
      status = app.SendWithdrawal(event, request);
    else
      app.AddClientJob(event, CEvent::kInfinite, request, jobId, status, message, true, &place);
    if (status != 3) return true;
    // Not taken: the same record again after a pause, holding back the ones
    // behind it so that replay keeps the file's order.
    if (!Pause()) return false;
  }
}

void OfflineState::KeepDamaged(const JobLog::Record& record, int64_t offset) {
  const std::string path = DamagedPath();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, JobLog::kFileMode);
  if (fd < 0) throw new Error(1, "open", "OfflineState::KeepDamaged");
  Error* failure = nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    failure = new Error(1, "fstat", "OfflineState::KeepDamaged");
  } else {
    // Records on the 2049-byte grid: a copy cut short by a crash is written
    // over by the whole copy made again.
    off_t at = status.st_size - status.st_size % JobLog::kRecordSize;
    const char* bytes = reinterpret_cast<const char*>(&record);
    size_t done = 0;
    while (failure == nullptr && done < sizeof record) {
      const ssize_t n = pwrite(fd, bytes + done, sizeof record - done, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        failure = new Error(1, "write", "OfflineState::KeepDamaged");
        break;
      }
      done += static_cast<size_t>(n);
      at += n;
    }
    if (failure == nullptr && fdatasync(fd) != 0)
      failure = new Error(1, "fdatasync", "OfflineState::KeepDamaged");
  }
  close(fd);
  if (failure != nullptr) throw failure;
  JobLog::SyncDirectory(path);

  char text[512];
  snprintf(text, sizeof text,
           "Registro danificado na posição %lld do arquivo offline de jobs (byte de envio %u): "
           "copiado para %s e marcado como processado.",
           static_cast<long long>(offset), static_cast<unsigned>(record.sent), path.c_str());
  app.OnError(text);
}
