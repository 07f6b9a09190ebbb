/*
 * Checks a configuration file in two passes and gathers the outcome in one Report. Check first
 * finds out whether the file can be opened, then lets an AppBase object parse it and copies the
 * parsed values. Lint then rereads the raw lines and adds a problem for whatever looks doubtful.
 * The order matters: Lint overwrites the hook defaults that Check has set, and compares raw text
 * with the numbers the first pass produced. A file that cannot be opened skips both passes.
 */
#include "ConfigCheck.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "AppBase.h"
#include "Failure.h"
#include "Split.h"
#include "traits_nocase.h"

namespace {

// Every key some part of the system reads from this file: the agent's five,
// the hook port's user list, and the CUPS backend's choice for a silent agent.
const char* const kKnownKeys[] = {
    "server",         "port",       "localport",           "on_account_error_action",
    "account_remote", "hook_users", "hook_when_agent_down"};

bool IsKnown(const NoCaseString& key) {
  for (const char* known : kKnownKeys)
    if (key == known) return true;
  return false;
}

// The length limit comes before strtol, so the number cannot overflow. Signs, blanks and a
// trailing carriage return fail the digit test; "65536" passes it and fails the range, while
// "00080" is accepted as 80.
bool IsPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long port = strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

// Makes carriage returns and tabs visible in a problem line, where they would otherwise be
// mistaken for nothing or for blanks. Other characters, quotes and backslashes included, pass
// unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

std::string LineLabel(size_t number) { return "line " + std::to_string(number) + ": "; }

}  // namespace

ConfigCheck::Report ConfigCheck::Check(const std::string& path) {
  Report report;
  report.path = path;
  report.hookUsers = kDefaultHookUsers;
  report.hookWhenAgentDown = kDefaultHookWhenAgentDown;

  // Tell a missing file (the agent cannot start) from one this user may not
  // read (the agent, as root, may well).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only a permission error leaves the answer open; any other failure, such as a missing file,
    // counts as unusable. The early return leaves the hook defaults and rootAllowed as true, so an
    // unread file does not claim that root is left out.
    report.usable = errno == EACCES ? Usable::kUnknown : Usable::kNo;
    report.error = path + ": " + kvctl::ErrnoText("open", "ConfigCheck::Check");
    return report;
  }
  // The descriptor served only to test access; Lint opens the file again by its path.
  close(fd);

  // The agent's reader, on an agent object that is never started. Its
  // events log and jobs file point nowhere, so that nothing it might report
  // can touch the real ones.
  AppBase agent(static_cast<AppBase::TypeClient>(4), "kolvanectl", path.c_str(),
                "/nonexistent/kolvanectl.pid", "/nonexistent/kolvanectl.lock");
  agent.eventLogPath = "/nonexistent/kolvanectl-events.log";
  agent.jobLogPath = "/nonexistent/kolvanectl-jobs.log";
  try {
    agent.OpenConfig();
    report.usable = Usable::kYes;
  } catch (Error* error) {
    // The reader throws a pointer, hence the catch by Error*. A failure does not end the check:
    // the fields are still copied, as far as the agent object has them, and Lint still runs so
    // that the report can show what is wrong in the lines.
    report.usable = Usable::kNo;
    report.error = kvctl::TakeText(error);
  }
  report.server = agent.serverHost;
  report.port = agent.serverPort;
  report.localPort = agent.localPort;
  report.onAccountErrorAction = agent.onAccountErrorAction;
  report.accountRemote = agent.accountRemote;
  Lint(path, report);
  return report;
}

void ConfigCheck::Lint(const std::string& path, Report& report) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);

  // Maps each known key to the number of its latest line, counted from 1, so the text of that line
  // is lines[seen[key] - 1].
  std::map<NoCaseString, size_t> seen;
  size_t number = 0;
  for (const std::string& line : lines) {
    ++number;
    // The first '=' separates key and value, so "server=a=b" has the value "a=b". Blanks are not
    // trimmed on either side.
    const size_t equals = line.find('=');
    // The agent stops reading here; say so only when something follows.
    if (line.empty() || equals == std::string::npos || equals + 1 == line.size()) {
      size_t after = 0;
      for (size_t i = number; i < lines.size(); ++i)
        if (!lines[i].empty()) ++after;
      const char* why = line.empty()                  ? "an empty line"
                        : equals == std::string::npos ? "a line without '='"
                                                      : "nothing after '='";
      // A key without a value is reported even on the last line. If non-empty lines follow, the
      // next check adds a second problem for the same line.
      if (equals != std::string::npos && equals + 1 == line.size())
        report.problems.push_back(LineLabel(number) + Quoted(line) +
                                  " has no value; reading stops there");
      if (after > 0)
        report.problems.push_back(LineLabel(number) + "reading stops at " + why + "; the " +
                                  std::to_string(after) + " line(s) after it are ignored");
      break;
    }
    const NoCaseString key(line.data(), equals);
    const std::string value = line.substr(equals + 1);
    const std::string keyText(key.data(), key.size());
    // Unknown keys leave the loop here, so they never enter `seen` and are not reported as
    // repeated.
    if (!IsKnown(key)) {
      std::string problem = LineLabel(number) + "unknown key " + Quoted(keyText) + " is ignored";
      if (keyText.find_first_of(" \t") != std::string::npos)
        problem += " (blanks around '=' belong to the key)";
      report.problems.push_back(problem);
      continue;
    }
    if (seen.count(key) != 0)
      report.problems.push_back(LineLabel(number) + keyText + " given again (line " +
                                std::to_string(seen[key]) + "); this one counts");
    seen[key] = number;
    // getline removes the line feed only, so a file with CRLF line ends keeps '\r' on each line. A
    // seemingly blank line is then "\r", which stops the loop above as a line without '='.
    if (!value.empty() && value.back() == '\r')
      report.problems.push_back(LineLabel(number) +
                                "ends in a carriage return, which is part of the value");
    if (key == "hook_users") report.hookUsers = value;
    if (key == "hook_when_agent_down") report.hookWhenAgentDown = value;
  }

  // Checked only after a successful read, since a reader that failed may not have set localPort.
  if (report.usable == Usable::kYes && !IsPortNumber(report.localPort))
    report.problems.push_back("localport " + Quoted(report.localPort) +
                              " is not a port number (1 to 65535)");
  // The report holds the converted number, so the text is taken from the line again. With "3\r"
  // the comparison fails, and the problem shows both that text and the number the reader made of
  // it.
  if (seen.count("on_account_error_action") != 0) {
    const std::string& line = lines[seen["on_account_error_action"] - 1];
    const std::string value = line.substr(line.find('=') + 1);
    if (value != "1" && value != "2" && value != "3")
      report.problems.push_back("on_account_error_action " + Quoted(value) + " is read as " +
                                std::to_string(report.onAccountErrorAction) +
                                " (1 or 2 refuse the job, 3 keeps it offline)");
  }
  if (seen.count("account_remote") != 0) {
    const std::string& line = lines[seen["account_remote"] - 1];
    const std::string value = line.substr(line.find('=') + 1);
    if (value != "0" && value != "1")
      report.problems.push_back("account_remote " + Quoted(value) + " is read as " +
                                std::to_string(report.accountRemote));
  }
  // The default is true for files never examined; from here on root must be found in the list.
  report.rootAllowed = false;
  for (const std::string& name : kvlib::algorithm::Split(report.hookUsers, ',')) {
    if (name.empty()) continue;
    // Root is recognised by uid, not by name, so another account with uid 0 counts too. The entry
    // lies in storage that the next getpwnam call may overwrite, so it is used within this round.
    const struct passwd* user = getpwnam(name.c_str());
    if (user != nullptr && user->pw_uid == 0) report.rootAllowed = true;
    if (user == nullptr)
      report.problems.push_back("hook_users: no user " + Quoted(name) +
                                " on this machine (the agent ignores the name)");
  }
  const std::string& down = report.hookWhenAgentDown;
  if (down != "retry" && down != "print" && down != "cancel")
    report.problems.push_back("hook_when_agent_down " + Quoted(down) +
                              " is not retry, print or cancel");
}
