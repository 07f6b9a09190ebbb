#include "AgentCore.h"

#include <vector>

#include "Thread.h"

namespace {

// Never destroyed, so the objects stay reachable (and LeakSanitizer quiet)
// through the process's exit.
std::vector<AppBase*>& Kept() {
  static std::vector<AppBase*>* kept = new std::vector<AppBase*>;
  return *kept;
}

}  // namespace

AgentCore::AgentCore() {
  app = new AppBase(static_cast<AppBase::TypeClient>(4), "test", "", "", "");
  Kept().push_back(app);
  app->hostName = "ws01";
  app->server.host = "127.0.0.1";
  app->server.port = "7000";
  app->jobLogPath = dir / "jobs.log";
  app->eventLogPath = dir / "events.log";
  app->syncRetryInterval = 1000;
}

void AgentCore::StartSender() {
  Thread sender;
  sender.Open(&AppBase::SendRequests, app);
}

std::string AgentCore::EventsLog() const { return ReadFile(dir / "events_0.log"); }

bool AgentCore::WaitForDrain(int milliseconds) {
  return WaitForChange(
      {dir.path()},
      [this] {
        if (FileExists(JobsPath())) return false;
        // The file is deleted and the state set online in one hold of the
        // state's lock: once it reads online, both are done.
        return app->offlineState.Online();
      },
      milliseconds);
}

bool AgentCore::WaitForLog(const std::string& text, int milliseconds) {
  return WaitForChange(
      {dir.path()}, [&] { return EventsLog().find(text) != std::string::npos; }, milliseconds);
}

std::string HookRequest(const std::string& fields) { return "ACC\t" + fields + "\n"; }
