#pragma once

#include "CCriticalSection.h"
#include "CString.h"
#include "Error.h"
#include "ErrorLog.h"

// The agent's central object. Every thread reaches the one instance through
// Application::pThis. The configuration members are written during start-up,
// before any worker thread exists, and only read afterwards.
//
// Lock order (all locks recursive): jobLogLock before onlineLock.
// errorLogLock is a leaf: nothing else is taken while it is held, so any
// thread may trace or log whatever it holds.
class AppBase {
 public:
  // The kind of client, sent to the accounting server when registering.
  enum TypeClient : int32_t {};

  // Creating the locks can throw their system-call Errors.
  AppBase(TypeClient type, const char* name, const char* configPath, const char* pidPath);
  virtual ~AppBase() = default;
  AppBase(const AppBase&) = delete;
  AppBase& operator=(const AppBase&) = delete;

  // Start-up and the daily loop. Never returns: the process ends with exit
  // status 0 after printing the version (or in the parent after detaching),
  // and 1 after any error, which is written to the events log first.
  void Open(int argc, char** argv);
  // Detaches: the parent exits 0; the child clears its umask and starts a
  // new session. Throws "fork" or "setsid" from "AppBase::OpenChild".
  void OpenChild();
  // Reads configPath and records the host name. Throws "gethostname" from
  // "AppBase::OpenConfig", or a message Error when the file cannot be opened
  // or lacks the server's name or port.
  void OpenConfig();

  // Writes `msg` to the events log. Any thread.
  void OnError(const char* msg);
  // Writes the Error's message to the events log and deletes it. Any thread.
  void OnError(Error* error);
  // The events log's single entry point: opens the log if needed and saves
  // one entry, under errorLogLock. A failure to open or write is reported
  // once, and when that report cannot be logged either, it and the entry go to
  // the process's original standard error instead of looping.
  void Log(CString& text);
  // Writes one trace line through standard error under errorLogLock, so that
  // lines and entries never interleave in the file. Any thread.
  void Trace(const char* line);

  int onAccountErrorAction = 3;
  int accountRemote = 1;
  char separator = '\t';
  bool delaySync = true;
  unsigned long replyTimeout = 30000;
  long online = 1;
  const char* configPath;
  const char* version = "2.4.2.0";
  CString jobLogPath{"/var/log/kolvane/jobs.log"};
  CString serverHost;
  CString eventLogPath{"/var/log/kolvane/events.log"};
  ErrorLog errorLog;
  CCriticalSection errorLogLock;
  CCriticalSection jobLogLock;
  CCriticalSection onlineLock;
  unsigned long syncRetryInterval = 60000;
  CString hostName;
  TypeClient clientType;
  CString serverPort;
  CString localPort{"7002"};

 private:
  // The report of a failed events-log write (see Log).
  void ReportLogFailure(Error* failure, const CString& text);

  // Stored for the record; the agent writes no pid file.
  const char* name;
  const char* pidPath;
};
