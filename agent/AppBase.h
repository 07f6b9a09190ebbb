#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "CCriticalSection.h"
#include "CEvent.h"
#include "ConnectionStream.h"
#include "CString.h"
#include "ClientJobRegisterer.h"
#include "Error.h"
#include "ErrorLog.h"
#include "HookGate.h"
#include "HookWait.h"
#include "JobLog.h"
#include "KolvaneServer.h"
#include "OfflineState.h"
#include "OrderlyStop.h"
#include "PidFile.h"
#include "Queue.h"
#include "RequestFaults.h"
#include "Socket.h"
#include "Thread.h"

// The agent's central object. Every thread reaches the one instance through
// Application::pThis. The configuration members are written during start-up,
// before any worker thread exists, and only read afterwards.
//
// Lock order (all locks recursive): a request record's lock before the
// offline state's lock and before the request queue's lock. errorLogLock is a leaf:
// nothing else is taken while it is held, so any thread may trace or log
// whatever it holds. No lock is held during network traffic.
class AppBase {
 public:
  // The kind of client, sent to the accounting server when registering.
  enum TypeClient : int32_t {};

  // Creating the locks can throw their system-call Errors.
  // `pidPath` is the pid file others read; `lockPath` the lock that keeps a
  // second agent out, in a directory of root's alone (see PidFile).
  AppBase(TypeClient type, const char* name, const char* configPath, const char* pidPath,
          const char* lockPath);
  virtual ~AppBase() = default;
  AppBase(const AppBase&) = delete;
  AppBase& operator=(const AppBase&) = delete;

  // Start-up and the daily loop. Never returns: the process ends with exit
  // status 0 after printing the version (or in the parent after detaching,
  // or after an orderly stop on SIGTERM),
  // 78 when the configuration cannot be used, and 1 after any other error;
  // every error is written to the events log first, and one before the
  // detach (the configuration, the hook port taken) on standard error too,
  // so that the start itself fails where it is seen.
  void Open(int argc, char** argv);
  // Detaches: the parent writes the child's pid into the pid file and exits
  // 0; the child clears its umask, starts a new session, works from /, reads
  // and writes /dev/null on standard input and output, and keeps standard
  // error on the events log. Throws "fork" or "setsid" from
  // "AppBase::OpenChild".
  void OpenChild();
  // Blocks SIGTERM in the calling thread (and so in every thread it starts
  // later). Throws "pthread_sigmask" from "AppBase::BlockStopSignal".
  static void BlockStopSignal();
  // Waits up to `seconds` for SIGTERM (blocked first); true when it came.
  // Throws "sigtimedwait" from "AppBase::AwaitStop".
  static bool AwaitStop(long seconds);
  // Opens /dev/null on each of standard input, output and error that is
  // closed, before anything else is opened. Never throws.
  static void OpenStandardDescriptors();
  // Writes a failure of the start on standard error too, while the process
  // that was started has not detached yet. Never throws.
  void TellStarter(const char* message) const;

  // The exit status of a start refused for its configuration: the service
  // manager is told not to retry it until the administrator restarts it.
  static constexpr int kConfigurationStatus = 78;
  // Reads configPath and records the host name. Throws "gethostname" from
  // "AppBase::OpenConfig", or a message Error when the file cannot be opened
  // or lacks the server's name or port.
  void OpenConfig();
  // The uids of the names in hookUsers; each name that is no user of this
  // machine is written to the events log and left out.
  std::vector<uid_t> OpenHookUsers();

  // Writes `msg` to the events log. Any thread.
  void OnError(const char* msg);
  // Writes the Error's message to the events log and deletes it. Any thread.
  void OnError(Error* error);
  // Runs `work`, reporting whatever it throws (an Error*, a text, anything
  // else) instead of letting it leave: the worker threads' bodies go through
  // here, since nothing may leave a thread function.
  template <typename Work>
  void Guarded(Work work) {
    try {
      work();
    } catch (Error* error) {
      OnError(error);
    } catch (const char* message) {
      OnError(message);
    } catch (...) {
      OnError("Ocorreu uma exceção não tratada.");
    }
  }
  // The events log's single entry point: opens the log if needed and saves
  // one entry, under errorLogLock. A failure to open or write is reported
  // once, and when that report cannot be logged either, it and the entry go to
  // the process's original standard error instead of looping.
  void Log(CString& text);
  // Writes one trace line through standard error under errorLogLock, so that
  // lines and entries never interleave in the file. Any thread.
  void Trace(const char* line);

  // The request queue for the sender thread (any thread but the sender).
  // Queues a registration; returns at once.
  void Register();
  // Queues the hook's deletion request (as received) while online; while
  // offline, hands it to the offline state (OfflineState::Withdraw). Returns
  // at once. Throws the jobs file's Errors.
  void deleteServerJob(const CString& request);
  // Sends a stored withdrawal through the sender and waits for it without
  // limit; returns 0 once sent, 3 when it could not be. Throws the wait's
  // Errors.
  short SendWithdrawal(CEvent& event, const CString& request);
  // Queues the accounting of the hook's request (or of a stored record) and
  // waits for it on `event`, at most `timeout` ms in whole seconds
  // (CEvent::kInfinite: no limit). Returns true when the time ran out first
  // (outputs untouched; a job not yet sent by then is never sent), false
  // with the server's answer in the outputs. `replayed` names the stored
  // record a replay sends. With `storedOnTimeOut`, a time-out stores the job
  // offline before the record is let go (jobId -1, *storedOnTimeOut true), so
  // that a late answer can mark the stored copy done (RequestRecord.h);
  // without it, a live job given up while on the wire is taken to be refused
  // to its hook, and a late answer that counted it is withdrawn. `hook`
  // names the hook that waits for the job: the sender drops the job unsent
  // when that hook has gone, and *hookGone (when given) is then set.
  // Throws the wait's Errors, or the storing's.
  bool AddClientJob(CEvent& event, unsigned long timeout, CString& request, long& jobId,
                    short& status, CString& message, bool offline,
                    const JobLog::Place* replayed = nullptr, bool* storedOnTimeOut = nullptr,
                    const HookWait* hook = nullptr, bool* hookGone = nullptr);
  // The sender thread's body; `self` is the AppBase. Never returns.
  static void* SendRequests(void* self);

  // The online state and the offline jobs file: forwarders to offlineState
  // (OfflineState.h says what each does).
  void SetOnline(bool value) { offlineState.SetOnline(value); }
  void CheckOffline() { offlineState.CheckOffline(); }
  void SaveJob(CString& request, long& jobId) { offlineState.Store(request, jobId); }
  bool ReadJob(JobLog::Record& record) { return offlineState.ReadJob(record); }
  void SetSent() { offlineState.SetSent(); }
  // A synchronisation run's thread body; `self` is the AppBase. Only
  // OfflineState starts runs (one at a time).
  static void* SyncOffline(void* self) {
    return OfflineState::Run(&static_cast<AppBase*>(self)->offlineState);
  }

  // The printing hook's side.
  // What the listener and the receiver threads share: the connections
  // accepted on the local port.
  struct Intake {
    AppBase* app;
    kvlib::network::socket::ConnectionStream stream;
    // Lets only the print system's users through to the receiver.
    HookGate gate;
    // Keeps the failed connections' entries few; the stream's filter,
    // around the gate.
    RequestFaults faults;
  };
  // Starts the receiver (serving intake's connections one at a time) and the
  // listener (accepting on intake.stream.port) threads. `intake` must live
  // as long as the process. Throw Thread::Open's Errors.
  void StartReceiver(Intake& intake, Thread& receiver);
  void StartListener(Intake& intake, Thread& listener);
  // Serves one connection: reads one request up to its line feed, decides or
  // forwards it, answers, and deletes the socket on every path. Throws what
  // went wrong (the connection then closes without a reply); an unknown
  // command is answered with an empty line first, then thrown as a message
  // Error.
  void handleRequest(Socket* socket, CEvent& event);
  // The accounting decision for one job request of the hook: fills the
  // verdict (status, job identifier, message). Returns false, with no
  // verdict, when `hook` (when given) has gone before the job left for the
  // server, or would be gone before an answer could reach it: the job is
  // then neither sent nor stored. Throws SaveJob's Errors and the queue's
  // wait Errors.
  bool AddClientJob(CEvent& event, CString& request, long& jobId, short& status, CString& message,
                    const HookWait* hook = nullptr);

  int onAccountErrorAction = 3;
  int accountRemote = 1;
  char separator = '\t';
  unsigned long replyTimeout = 30000;
  const char* configPath;
  const char* version = "2.4.2.0";
  CString jobLogPath{"/var/log/kolvane/jobs.log"};
  CString serverHost;
  CString eventLogPath{"/var/log/kolvane/events.log"};
  ErrorLog errorLog;
  CCriticalSection errorLogLock;
  // The pause before a run's first read and before each retry.
  unsigned long syncRetryInterval = 60000;
  CString hostName;
  TypeClient clientType;
  CString serverPort;
  CString localPort{"7002"};
  // The users the printing hook runs as, names separated by commas
  // (configuration key hook_users): only they may speak to localPort.
  CString hookUsers{"root,lp"};
  // Limits on a hook's connection: how long after its accept the whole
  // request must be in, and how large it may grow before it is dropped (far
  // above anything a hook sends). Tests lower them.
  unsigned long requestReadTimeout = 5000;
  size_t maxRequestBytes = 64 * 1024;
  // How long the printing hook waits for the verdict of a job it asked about
  // (the backend's wait for the agent's reply). The hook does not say it, so
  // the agent holds to this bound: a job whose hook's wait is over is not
  // sent. Tests lower it.
  unsigned long hookWaitMs = 90000;
  KolvaneServer server{false};
  Queue<ClientJobRegisterer::Args*> requests;
  // The online flag, the jobs file and its replay, under one lock.
  OfflineState offlineState{*this};
  // The orderly stop on SIGTERM (see Stop).
  OrderlyStop orderlyStop;
  // How long a stop waits for the exchanges under way: past a hook's whole
  // wait in the agent (requestReadTimeout plus replyTimeout), well inside the
  // service manager's stop time-out (90 s unless the unit sets another).
  unsigned long stopLimitMs = 40000;

  // The orderly stop, on the main thread once SIGTERM came: no more hook
  // connections are accepted, those queued are closed unanswered, and the
  // exchanges under way (a hook's job, a replay and its mark, the requests
  // they queued) end, up to stopLimitMs; then, with the jobs file's lock
  // held so that no write of it is cut short, the process exits with status
  // 0. Every mark of the jobs file is on the disk once written. Never returns.
  [[noreturn]] void Stop(Intake& intake);

 private:
  // The report of a failed events-log write (see Log).
  void ReportLogFailure(Error* failure, const CString& text);

  // One agent at a time: takes the pid file's lock before anything else.
  // When another agent holds it, ends the process: status 0 after printing
  // the version for a lone version request, otherwise status 1 with the
  // refusal on standard error; neither touches the events log. Returns the
  // Error that kept the lock from being tried (null when it is held now).
  Error* TakeLock(int argc, char** argv);

  // Stored for the record.
  const char* name;
  // The pid file, locked for the agent's life (see PidFile).
  const char* pidPath;
  const char* lockPath;
  // Set between the command line and the detach (see TellStarter).
  bool tellStarter = false;
  int starterError = -1;  // the starter's standard error, until the detach
  int failureStatus = 1;
  PidFile pidFile;
};
