#include "AppBase.h"

#include <sys/stat.h>
#include <unistd.h>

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

AppBase::AppBase(TypeClient type, const char* name, const char* configPath, const char* pidPath)
    : configPath(configPath), clientType(type), name(name), pidPath(pidPath) {}

void AppBase::Open(int argc, char** argv) {
  try {
    Thread receiver;
    Thread sender;
    Thread listener;
    CmdLine cmdLine;
    {
      CCriticalSection::Scope hold(errorLogLock);
      errorLog.Open(eventLogPath);
    }

    trace("processing command line...");
    cmdLine.Open(argc, argv);
    if (cmdLine.showVersion) {
      std::cout << "Versão: " << version << std::endl;
      exit(0);
    }

    trace("open child process...");
    OpenChild();

    trace("open configuration...");
    OpenConfig();

    trace("attempt to register..");
    Register();

    trace("check offline jobs..");
    CheckOffline();

    trace("open receiver...");
    // Shared by the receiver and the listener for the life of the process.
    // Not a local: an error leaving the daily loop unwinds this frame before
    // the process exits, while both threads still use the stream.
    Intake* intake = new Intake{this, {}, {}};
    intake->stream.port = static_cast<int>(strtol(localPort.c_str(), nullptr, 10));
    intake->gate.allowed = OpenHookUsers();
    intake->gate.report = [this](const std::string& text) { OnError(text.c_str()); };
    intake->stream.filter = &intake->gate;
    StartReceiver(*intake, receiver);

    trace("open sender...");
    sender.Open(&AppBase::SendRequests, this);

    trace("open listener...");
    StartListener(*intake, listener);

    // The daily loop: the main thread has nothing else to do, so it sleeps.
    for (;;) {
      if (sleep(86400) != 0) throw new Error(1, "sleep", "AppBase::open");
      Register();
    }
  } catch (const char* message) {
    Kolvane::Tracer("AppBase").print("error: %s", message);
    OnError(message);
  } catch (std::string message) {
    Kolvane::Tracer("AppBase").print("error: %s", message.c_str());
    OnError(message.c_str());
  } catch (std::exception& exception) {
    Kolvane::Tracer("AppBase").print("error: %s", exception.what());
    OnError(exception.what());
  } catch (Error* error) {
    Kolvane::Tracer("AppBase").print("error: %s", error->message.c_str());
    OnError(error);
  } catch (...) {
    Kolvane::Tracer("AppBase").print("Ocorreu uma exceção não tratada.");
    OnError("Ocorreu uma exceção não tratada.");
  }
  exit(1);
}

void AppBase::OpenChild() {
  const pid_t child = fork();
  if (child < 0) throw new Error(1, "fork", "AppBase::OpenChild");
  if (child > 0) exit(0);
  // Files the agent creates carry exactly the modes it asks for.
  umask(0);
  if (setsid() < 0) throw new Error(1, "setsid", "AppBase::OpenChild");
}
