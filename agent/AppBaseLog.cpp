#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "AppBase.h"
#include "Tracer.h"

void AppBase::OnError(const char* msg) {
  CString text(msg);
  Log(text);
}

void AppBase::OnError(Error* error) {
  std::unique_ptr<Error> owned(error);
  OnError(owned->message.c_str());
}

void AppBase::Log(CString& text) {
  Kolvane::Tracer("AppBase").print("logging...");
  Error* failure = nullptr;
  Error* rotationFailure = nullptr;
  {
    CCriticalSection::Scope hold(errorLogLock);
    try {
      if (!errorLog.IsOpen()) {
        Kolvane::Tracer("AppBase").print("\topening log...");
        errorLog.Open(eventLogPath);
      }
      Kolvane::Tracer("AppBase").print("\tsaving message to log...");
      errorLog.Save(text);
    } catch (Error* error) {
      failure = error;
    }
    rotationFailure = errorLog.TakeRotationFailure();
  }
  if (failure != nullptr) ReportLogFailure(failure, text);
  // The entry went into the generation that could not be replaced, which is
  // still open: the failure is logged there like any other error.
  if (rotationFailure != nullptr) OnError(rotationFailure);
}

void AppBase::ReportLogFailure(Error* failure, const CString& text) {
  // The failure is logged like any other error, through the log that just
  // failed; when that fails too, the log cannot record its own failure, and
  // the report goes to the process's own standard error once instead of
  // starting the same round again.
  thread_local bool reporting = false;
  thread_local std::string written;
  if (reporting) {
    CCriticalSection::Scope hold(errorLogLock);
    // The same failure twice over (the log still cannot be opened) says
    // nothing new.
    if (failure->message != written) ErrorLog::WriteOriginal(failure->message);
    delete failure;
    return;
  }
  {
    // The entry itself must not vanish silently.
    CCriticalSection::Scope hold(errorLogLock);
    ErrorLog::WriteOriginal(text);
    written = text;
  }
  reporting = true;
  OnError(failure);
  reporting = false;
}

void AppBase::Trace(const char* line) {
  // The line and its line feed leave in one write, so a line never reaches
  // the file without its end, nor split by another thread's.
  const size_t length = strlen(line);
  char stack[2560];
  std::string heap;
  char* whole = stack;
  if (length + 1 > sizeof stack) {
    heap.resize(length + 1);
    whole = &heap[0];
  }
  memcpy(whole, line, length);
  whole[length] = '\n';
  // Most lines need no lock: threads tracing at once must not queue behind
  // each other (and behind the disk) on every step of every job.
  if (errorLog.TryWriteTrace(whole, length + 1)) return;
  Error* failure = nullptr;
  {
    CCriticalSection::Scope hold(errorLogLock);
    errorLog.WriteTrace(whole, length + 1);
    failure = errorLog.TakeRotationFailure();
  }
  if (failure != nullptr) OnError(failure);
}
