#include "AppBase.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "CmdLine.h"
#include "Thread.h"
#include "Tracer.h"

namespace {

void trace(const char* text) { Kolvane::Tracer("AppBase").print("%s", text); }

}  // namespace

AppBase::AppBase(TypeClient type, const char* name, const char* configPath, const char* pidPath,
                 const char* lockPath)
    : configPath(configPath), clientType(type), name(name), pidPath(pidPath), lockPath(lockPath) {}

void AppBase::TellStarter(const char* message) const {
  if (!tellStarter || starterError < 0) return;
  const std::string line = std::string("kolvaneclient: ") + message + "\n";
  if (write(starterError, line.data(), line.size()) < 0) {
    // The starter has gone: the events log has the reason all the same.
  }
}

void AppBase::OpenStandardDescriptors() {
  // Started with standard input, output or error closed, the first file the
  // agent opens would take that number, and the detach's dup3 onto 0, 1 or
  // 2 would close it: the lock's descriptor among them, and with it the
  // lock. /dev/null fills every gap first, so nothing of the agent's lands
  // there.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}

Error* AppBase::TakeLock(int argc, char** argv) {
  Error* failure = nullptr;
  try {
    if (pidFile.Lock(lockPath, pidPath)) {
      // Until the detached child's pid replaces it, the file names the
      // process that holds the lock now.
      pidFile.Write(getpid());
      return nullptr;
    }
  } catch (Error* error) {
    failure = error;
  }
  if (failure != nullptr) return failure;
  // Another agent runs: its log, jobs file and server stay untouched.
  CmdLine check;
  bool versionOnly = false;
  try {
    check.Open(argc, argv);
    versionOnly = check.showVersion;
  } catch (Error* error) {
    delete error;
  }
  if (versionOnly) {
    std::cout << "Versão: " << version << std::endl;
    exit(0);
  }
  const std::string holder = pidFile.Holder().empty() ? "?" : pidFile.Holder();
  std::cerr << "Outro agente está em execução (pid " << holder << ")" << std::endl;
  exit(1);
}

void AppBase::Open(int argc, char** argv) {
  // A write to a peer, a pipe or a terminal that has gone must fail like any
  // other write instead of ending the agent.
  signal(SIGPIPE, SIG_IGN);
  OpenStandardDescriptors();
  Error* lockFailure = TakeLock(argc, argv);
  try {
    Thread receiver;
    Thread sender;
    Thread listener;
    CmdLine cmdLine;
    // The events log takes over standard error; the starter's own stays
    // here until the detach, for the failures it must see.
    starterError = fcntl(2, F_DUPFD_CLOEXEC, 3);
    {
      CCriticalSection::Scope hold(errorLogLock);
      errorLog.Open(eventLogPath);
    }

    trace("processing command line...");
    cmdLine.Open(argc, argv);
    // From here on a failure before the detach is the starter's to show (a
    // service manager's journal, the administrator's terminal).
    tellStarter = true;
    if (cmdLine.showVersion) {
      std::cout << "Versão: " << version << std::endl;
      delete lockFailure;
      exit(0);
    }
    // Without the lock, this start could not tell whether another agent runs.
    if (lockFailure != nullptr) {
      Error* failure = lockFailure;
      lockFailure = nullptr;
      throw failure;
    }

    // Everything that can make this start unusable is checked while the
    // starting process is still there to say so: the configuration, then
    // the hook port, bound now and handed to the detached agent.
    trace("open configuration...");
    try {
      OpenConfig();
    } catch (...) {
      failureStatus = kConfigurationStatus;
      throw;
    }

    trace("open hook port...");
    // Shared by the receiver and the listener for the life of the process.
    // Not a local: an error leaving the daily loop unwinds this frame before
    // the process exits, while both threads still use the stream.
    Intake* intake = new Intake{this, {}, {}, {}};
    intake->stream.port = static_cast<int>(strtol(localPort.c_str(), nullptr, 10));
    intake->gate.allowed = OpenHookUsers();
    intake->gate.report = [this](const std::string& text) { OnError(text.c_str()); };
    intake->faults.inner = &intake->gate;
    intake->faults.report = intake->gate.report;
    intake->stream.filter = &intake->faults;
    intake->stream.Bind();

    trace("open child process...");
    OpenChild();
    // SIGTERM is taken by the main thread's wait alone (AwaitStop): blocked
    // here, before any other thread exists, so that every thread inherits
    // the block and no handler runs in the middle of someone's work.
    BlockStopSignal();

    trace("attempt to register..");
    Register();

    trace("check offline jobs..");
    CheckOffline();

    trace("open receiver...");
    StartReceiver(*intake, receiver);

    trace("open sender...");
    sender.Open(&AppBase::SendRequests, this);

    trace("open listener...");
    StartListener(*intake, listener);

    // The daily loop: the main thread has nothing else to do, so it waits
    // for a day or for the stop, whichever comes first.
    while (!AwaitStop(86400)) Register();
    Stop(*intake);
  } catch (const char* message) {
    Kolvane::Tracer("AppBase").print("error: %s", message);
    TellStarter(message);
    OnError(message);
  } catch (std::string message) {
    Kolvane::Tracer("AppBase").print("error: %s", message.c_str());
    TellStarter(message.c_str());
    OnError(message.c_str());
  } catch (std::exception& exception) {
    Kolvane::Tracer("AppBase").print("error: %s", exception.what());
    TellStarter(exception.what());
    OnError(exception.what());
  } catch (Error* error) {
    Kolvane::Tracer("AppBase").print("error: %s", error->message.c_str());
    TellStarter(error->message.c_str());
    OnError(error);
  } catch (...) {
    Kolvane::Tracer("AppBase").print("Ocorreu uma exceção não tratada.");
    TellStarter("Ocorreu uma exceção não tratada.");
    OnError("Ocorreu uma exceção não tratada.");
  }
  delete lockFailure;
  exit(failureStatus);
}

void AppBase::BlockStopSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  const int failed = pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (failed != 0) {
    errno = failed;
    throw new Error(1, "pthread_sigmask", "AppBase::BlockStopSignal");
  }
}

bool AppBase::AwaitStop(long seconds) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  const struct timespec limit = {seconds, 0};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &limit) == SIGTERM) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal's handler ran; the wait starts over.
    if (errno != EINTR) throw new Error(1, "sigtimedwait", "AppBase::AwaitStop");
  }
}

void AppBase::Stop(Intake& intake) {
  intake.stream.StopAccepting();
  trace("stopping: no more hook connections; waiting for the exchanges under way...");
  const bool ended = orderlyStop.StopAndWait(std::chrono::milliseconds(stopLimitMs), [this] {
    CCriticalSection::Scope hold(requests.lock);
    return requests.items.empty();
  });
  // Exits with the jobs file's lock held: a write or mark of it under way
  // ends first, and none begins after.
  offlineState.HoldForExit();
  OnError(ended ? "Agente parado (SIGTERM): as trocas em andamento terminaram."
                : "Agente parado (SIGTERM) sem esperar mais pelas trocas em andamento: o limite "
                  "de espera passou; os trabalhos sem resposta seguem no arquivo offline.");
  exit(0);
}

void AppBase::OpenChild() {
  const pid_t child = fork();
  if (child < 0) throw new Error(1, "fork", "AppBase::OpenChild");
  if (child > 0) {
    // The child shares the locked open file and keeps the lock. Its pid is
    // in the file before the starting command returns, so whoever started
    // the agent (a service manager) finds the daemon's pid there at once.
    try {
      pidFile.Write(child);
    } catch (Error* error) {
      OnError(error);
    }
    exit(0);
  }
  tellStarter = false;
  if (starterError >= 0) close(starterError);
  starterError = -1;
  // Files the agent creates carry exactly the modes it asks for.
  umask(0);
  if (setsid() < 0) throw new Error(1, "setsid", "AppBase::OpenChild");
  // A daemon keeps no directory busy and no terminal open: standard input
  // and output become /dev/null; standard error follows the events log, so
  // that what reaches the descriptor itself is kept there too.
  if (chdir("/") != 0) throw new Error(1, "chdir", "AppBase::OpenChild");
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw new Error(1, "open(/dev/null)", "AppBase::OpenChild");
  if (null != 0) dup3(null, 0, O_CLOEXEC);
  if (null != 1) dup3(null, 1, O_CLOEXEC);
  if (null > 2) close(null);
  CCriticalSection::Scope hold(errorLogLock);
  errorLog.FollowWithDescriptor(2);
}
