#pragma once

#include <string>
#include <vector>

// The agent's configuration file as the agent reads it, and what is wrong
// with it. The values come from the agent's own reader (AppBase::OpenConfig),
// so they are what the agent would use; a second pass over the lines finds
// what that reader passes over in silence (unknown keys, lines after the
// point where reading stops, carriage returns, values it replaces with
// defaults) and checks the keys the agent's reader does not keep itself.
// Any thread; reads the file only.
class ConfigCheck {
 public:
  enum class Usable { kYes, kNo, kUnknown };
  struct Report {
    std::string path;
    // kNo: the agent cannot start with it (missing, or its reader fails);
    // kUnknown: this user may not read it.
    Usable usable = Usable::kUnknown;
    // Why not usable or not read: the agent's own message, or the system's.
    std::string error;
    std::string server;
    std::string port;
    std::string localPort;
    int onAccountErrorAction = 3;
    int accountRemote = 1;
    std::string hookUsers;
    // Whether hook_users names a user of uid 0: the CUPS backend runs as
    // root, so without it every job's question is refused at the hook port.
    bool rootAllowed = true;
    std::string hookWhenAgentDown;
    // Things to look at that do not stop the agent, one line each.
    std::vector<std::string> problems;
  };

  static constexpr const char* kDefaultHookUsers = "root,lp";
  static constexpr const char* kDefaultHookWhenAgentDown = "retry";

  static Report Check(const std::string& path);

 private:
  // The line pass: fills hookUsers and hookWhenAgentDown, adds problems.
  static void Lint(const std::string& path, Report& report);
};
