// The online state, the offline jobs file and its replay.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AppBase.h"
#include "Thread.h"
#include "Tracer.h"

void AppBase::SetOnline(bool value) {
  bool wentOffline = false;
  {
    CCriticalSection::Scope hold(onlineLock);
    if (online == (value ? 1 : 0)) return;
    online = value ? 1 : 0;
    wentOffline = !value;
  }
  // Decided on the value stored here, so one change starts exactly one run.
  if (wentOffline) {
    Kolvane::Tracer("AppBase").print("replaying offline jobs...");
    Thread sync;
    sync.Open(&AppBase::SyncOffline, this);
  }
}

void AppBase::CheckOffline() {
  struct stat status;
  if (stat(jobLogPath.c_str(), &status) != 0) return;
  if (online == 1) {
    delaySync = false;
    SetOnline(false);
  }
}

void AppBase::SaveJob(CString& request, long& jobId) {
  CCriticalSection::Scope hold(jobLogLock);
  if (!jobLog.IsOpen()) jobLog.Open(jobLogPath);
  JobLog::Record record;
  // The file is opened (or created) first, even for a request it cannot take.
  if (!JobLog::Fill(record, request))
    throw new Error("Foi recebida uma mensagem maior do que o esperado e não pôde ser arquivada.");
  jobLog.Save(record);
  jobId = -1;
}

bool AppBase::ReadJob(JobLog::Record& record) {
  CCriticalSection::Scope hold(jobLogLock);
  if (!jobLog.IsOpen()) jobLog.Open(jobLogPath);
  const bool found = jobLog.ReadNext(record);
  if (!found) {
    // Under jobLogLock, so that no job can be stored between the last read
    // and the deletion.
    jobLog.Pack();
    SetOnline(true);
  }
  return found;
}

void AppBase::SetSent() {
  CCriticalSection::Scope hold(jobLogLock);
  jobLog.SetSent();
}

void* AppBase::SyncOffline(void* self) {
  AppBase* app = static_cast<AppBase*>(self);
  app->Guarded([app] { app->RunSync(); });
  app->delaySync = true;
  return nullptr;
}

void AppBase::RunSync() {
  CEvent event;
  long jobId = 0;
  short status = 0;
  const unsigned int pause = static_cast<unsigned int>(syncRetryInterval / 1000);
  if (delaySync && sleep(pause) != 0) return;

  JobLog::Record record;
  while (ReadJob(record)) {
    CString request = JobLog::Text(record);
    if (request.size() < 4) {
      // Too short to be a request (the agent only stores whole "ACC" lines):
      // a damaged record. Reported and passed over, so that it neither ends
      // the agent nor holds back the records behind it.
      OnError(("Registro inválido ignorado no arquivo offline de jobs: \"" + request + "\"").c_str());
      SetSent();
      continue;
    }
    for (;;) {
      CString message;
      AddClientJob(event, CEvent::kInfinite, request, jobId, status, message, true);
      if (status != 3) break;
      // Not taken: the same record again after a pause, holding back the
      // ones behind it so that replay keeps the file's order.
      if (sleep(pause) != 0) return;
    }
    SetSent();
  }
}
