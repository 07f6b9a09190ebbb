/*
 * Gathers the state of the agent, its configuration, the server, the hook port, the kept jobs and
 * the events log into one snapshot, then judges and prints it. Gather runs all probes and must
 * come first; the other methods only read its members. CriticalReasons feeds Reasons, and Verdict
 * derives the level from both, so the level and the printed reasons cannot disagree. NotRead lists
 * separately what could not be determined, and both writers print the results of these methods
 * next to the raw values.
 */
#include "StatusReport.h"

#include "JsonWriter.h"
#include "TimeText.h"

namespace {

const char* LevelName(StatusReport::Level level) {
  switch (level) {
    case StatusReport::kHealthy:
      return "healthy";
    case StatusReport::kWarning:
      return "warning";
    case StatusReport::kCritical:
      break;
  }
  return "critical";
}

void WriteJobJson(JsonWriter& json, const KeptJobs::Job& job) {
  json.BeginObject().Key("index").Number(static_cast<long long>(job.index));
  // Index 0 is the leading ACC of a request and gets no key; the fields after it appear under
  // names such as job and user.
  for (size_t i = 1; i < job.fields.size(); ++i)
    json.Key(KeptJobs::FieldName(i)).String(job.fields[i]);
  json.EndObject();
}

}  // namespace

StatusReport StatusReport::Gather(const CtlPaths& paths) {
  StatusReport report;
  // Taken once, so that the agent's running time and checked_at refer to the same moment.
  report.now = time(nullptr);
  report.agent = AgentProbe::Probe(paths.pidFile);
  report.config = ConfigCheck::Check(paths.config);
  // The server address comes from the configuration, so the check must run after it. Without a
  // usable configuration serverChecked stays unset, and the writers say so instead of reporting a
  // failure.
  if (report.config.usable == ConfigCheck::Usable::kYes) {
    report.serverChecked = true;
    report.server =
        ServerProbe::Probe(report.config.server, report.config.port, paths.connectTimeoutMs);
  }
  if (report.config.usable == ConfigCheck::Usable::kYes) {
    report.hookPortChecked = true;
    // The agent probe has to run before this. With pid 0 the port probe has no agent to match, so
    // a listener on the port counts as another process.
    const long pid = report.agent.running == AgentProbe::Running::kYes ? report.agent.pid : 0;
    report.hookPort = HookPortProbe::Probe(report.config.localPort, pid, paths.procRoot);
  }
  report.jobs = KeptJobs::Read(paths.jobs);
  // The flag makes each record here count as damaged even when its first byte is 0 or 1, so that
  // the size of this list can be added to the damaged count of the jobs file.
  report.damaged = KeptJobs::Read(paths.damaged, true);
  report.damagedAck = DamagedAck::Check(paths.damaged, paths.damagedAck);
  report.events = EventsTail::Read(paths.events, kEventCount);
  return report;
}

// Findings that make the status critical on their own. An unknown state is not among them: the
// tests ask for a definite kNo, kOther or kNobody, and what could not be read goes to NotRead.
std::vector<std::string> StatusReport::CriticalReasons() const {
  std::vector<std::string> reasons;
  const bool running = agent.running == AgentProbe::Running::kYes;
  if (agent.running == AgentProbe::Running::kNo) reasons.push_back("the agent is not running");
  if (config.usable == ConfigCheck::Usable::kNo) reasons.push_back("the configuration is unusable");
  // Looked at only for a usable configuration, since rootAllowed is taken from its contents.
  if (config.usable == ConfigCheck::Usable::kYes && !config.rootAllowed)
    reasons.push_back("hook_users leaves out root, the backend's user: every job is refused");
  const std::string port = std::to_string(hookPort.port);
  if (hookPortChecked && hookPort.holder == HookPortProbe::Holder::kOther)
    reasons.push_back("the hook port " + port + " is held by another process (uid " +
                      std::to_string(hookPort.uid) + ")");
  // Needs a running agent: when the agent is down, a port without a listener is expected and the
  // first reason already covers it.
  if (hookPortChecked && running && hookPort.holder == HookPortProbe::Holder::kNobody)
    reasons.push_back("nobody listens on the hook port " + port);
  // Only bytes that were not yet acknowledged are critical. Damaged records that were acknowledged
  // still count in Reasons, where they give a warning.
  if (damagedAck.newBytes > 0)
    reasons.push_back("new damaged job records, not acknowledged (kolvanectl ack-damaged)");
  return reasons;
}

std::vector<std::string> StatusReport::Reasons() const {
  // The critical reasons come first, so they lead the status line. Whatever is added below can
  // raise the level to a warning at most.
  std::vector<std::string> reasons = CriticalReasons();
  if (serverChecked && !server.reachable)
    reasons.push_back("the accounting server is out of reach");
  const size_t waiting = jobs.Count(KeptJobs::State::kWaiting);
  if (waiting > 0) reasons.push_back(std::to_string(waiting) + " job(s) waiting offline");
  // Adds the damaged records still in the jobs file to those in the damaged-records file: 1 and 2
  // give 3. The same sum is used in both writers.
  const size_t broken = jobs.Count(KeptJobs::State::kDamaged) + damaged.jobs.size();
  if (broken > 0) reasons.push_back(std::to_string(broken) + " damaged job record(s)");
  if (!config.problems.empty())
    reasons.push_back(std::to_string(config.problems.size()) + " configuration problem(s)");
  return reasons;
}

StatusReport::Level StatusReport::Verdict() const {
  // The order matters, because Reasons contains the critical ones too and would turn them into a
  // warning.
  if (!CriticalReasons().empty()) return kCritical;
  return Reasons().empty() ? kHealthy : kWarning;
}

// One line for each source that gave no full answer. These lines do not enter Verdict, so a report
// can be healthy and still list some.
std::vector<std::string> StatusReport::NotRead() const {
  std::vector<std::string> lines;
  if (agent.running == AgentProbe::Running::kUnknown) lines.push_back(agent.detail);
  if (config.usable == ConfigCheck::Usable::kUnknown) lines.push_back(config.error);
  if (!jobs.error.empty()) lines.push_back(jobs.error);
  if (!damaged.error.empty()) lines.push_back(damaged.error);
  if (!damagedAck.error.empty()) lines.push_back(damagedAck.error);
  // An unchecked port also has the holder kUnknown by default, so the flag is needed to keep it
  // off this list.
  if (hookPortChecked && hookPort.holder == HookPortProbe::Holder::kUnknown)
    lines.push_back("hook port: " + hookPort.error);
  if (!events.error.empty()) lines.push_back(events.error);
  return lines;
}

void StatusReport::WriteText(std::ostream& out) const {
  const Level level = Verdict();
  out << "status:        " << LevelName(level);
  const std::vector<std::string> reasons = Reasons();
  // A colon opens the list and semicolons part the rest, as in \"warning: a; b\"; with no reasons
  // the line ends after the level.
  for (size_t i = 0; i < reasons.size(); ++i) out << (i == 0 ? ": " : "; ") << reasons[i];
  out << "\n";

  out << "agent:         ";
  switch (agent.running) {
    case AgentProbe::Running::kYes:
      out << "running";
      // The pid and the start time are printed only when known, so a running agent may show
      // neither.
      if (agent.pid > 0) out << ", pid " << agent.pid;
      if (agent.since != 0)
        out << ", since " << kvctl::LocalTime(agent.since) << " ("
            << kvctl::Duration(static_cast<long>(now - agent.since)) << ")";
      break;
    case AgentProbe::Running::kNo:
      out << "NOT RUNNING (" << agent.detail << ")";
      break;
    case AgentProbe::Running::kUnknown:
      out << "unknown (could not read: " << agent.detail << ")";
      break;
  }
  out << "\n";

  out << "configuration: " << config.path;
  if (config.usable == ConfigCheck::Usable::kNo) out << " UNUSABLE: " << config.error;
  if (config.usable == ConfigCheck::Usable::kUnknown)
    out << " (could not read: " << config.error << ")";
  out << "\n";
  // The settings are shown only for a usable configuration, while the problems below are printed
  // in any case, as they may explain why it is unusable.
  if (config.usable == ConfigCheck::Usable::kYes) {
    out << "  server=" << config.server << " port=" << config.port
        << " localport=" << config.localPort
        << " on_account_error_action=" << config.onAccountErrorAction
        << " account_remote=" << config.accountRemote << "\n";
    out << "  hook_users=" << config.hookUsers
        << " hook_when_agent_down=" << config.hookWhenAgentDown << "\n";
  }
  for (const std::string& problem : config.problems) out << "  problem: " << problem << "\n";

  out << "server:        ";
  if (!serverChecked)
    out << "not checked (no usable configuration)";
  else if (server.reachable)
    out << "reachable at " << server.address << " (" << server.milliseconds << " ms)";
  else
    out << "NOT REACHABLE at " << server.address << ": " << server.error;
  out << "\n";

  out << "hook port:     ";
  if (!hookPortChecked)
    out << "not checked (no usable configuration)";
  else
    out << HookPortProbe::Describe(hookPort);
  out << "\n";

  out << "offline jobs:  ";
  // An error hides the counts, since they would cover only the records read before the failure.
  if (!jobs.error.empty()) {
    out << "unknown (could not read: " << jobs.error << ")";
  } else if (!jobs.exists) {
    out << "none waiting";
  } else {
    out << jobs.Count(KeptJobs::State::kWaiting) << " waiting, "
        << jobs.Count(KeptJobs::State::kSent) << " sent";
    if (jobs.created != 0) out << ", kept since " << kvctl::LocalTime(jobs.created);
    // Oldest gives null when every job is sent or damaged, and the extra line is then left out.
    // The pointer refers into the jobs list of this report.
    if (const KeptJobs::Job* oldest = jobs.Oldest())
      out << "\n  oldest waiting: #" << oldest->index << " " << KeptJobs::Describe(*oldest);
  }
  out << "\n";
  // Unlike the lines above, the damaged part appears only when there is something to tell: an
  // error, a count or new bytes.
  if (!damaged.error.empty())
    out << "damaged jobs:  unknown (could not read: " << damaged.error << ")\n";
  const size_t broken = jobs.Count(KeptJobs::State::kDamaged) + damaged.jobs.size();
  if (broken > 0) out << "damaged jobs:  " << broken << " record(s); see kolvanectl jobs\n";
  if (damagedAck.newBytes > 0)
    out << "  NEW since the last acknowledgement: " << damagedAck.newBytes
        << " byte(s) of jobs.damaged; kolvanectl ack-damaged once handled\n";

  out << "events:        ";
  // An error with entries in hand means that an older generation failed after a newer one was
  // read. The entries are then shown, and the error appears under the lines not read.
  if (!events.error.empty() && events.entries.empty())
    out << "unknown (could not read: " << events.error << ")\n";
  else if (!events.exists)
    out << "no events log " << events.path << "\n";
  else if (events.entries.empty())
    out << "no entries yet in " << events.path << "\n";
  else
    out << "last " << events.entries.size() << " entries of " << events.path << "\n";
  for (const EventsTail::Entry& entry : events.entries) {
    // A message's further lines line up under its first.
    const std::string indent(2 + entry.time.size() + 1, ' ');
    out << "  " << entry.time << " ";
    // The indent is two blanks, the stamp and one blank: a stamp of 21 characters gives 24
    // columns, the place where the first line of the message starts.
    for (char c : entry.text) {
      out << c;
      if (c == '\n') out << indent;
    }
    out << "\n";
  }

  const std::vector<std::string> notRead = NotRead();
  for (const std::string& line : notRead) out << "not read:      " << line << "\n";
  if (!notRead.empty()) out << "               (run as root to see everything)\n";
}

// Writes the same findings as WriteText for programs. Null stands for a value that is not known or
// does not apply, which keeps it apart from false and 0.
void StatusReport::WriteJson(std::ostream& out) const {
  JsonWriter json;
  const Level level = Verdict();
  json.BeginObject();
  // The level is written as a name and as its enum value, so renumbering the levels would change
  // exit_status for readers of the JSON.
  json.Key("status").String(LevelName(level)).Key("exit_status").Number(level);
  json.Key("reasons").BeginArray();
  for (const std::string& reason : Reasons()) json.String(reason);
  json.EndArray();
  json.Key("checked_at").String(kvctl::IsoTime(now));

  json.Key("agent").BeginObject();
  json.Key("running");
  if (agent.running == AgentProbe::Running::kUnknown)
    json.Null();
  else
    json.Bool(agent.running == AgentProbe::Running::kYes);
  json.Key("pid");
  // A pid alone is not enough: one known for an agent that is not running is written as null.
  if (agent.pid > 0 && agent.running == AgentProbe::Running::kYes)
    json.Number(agent.pid);
  else
    json.Null();
  json.Key("since");
  if (agent.since != 0)
    json.String(kvctl::IsoTime(agent.since));
  else
    json.Null();
  json.Key("detail").String(agent.detail).EndObject();

  json.Key("configuration").BeginObject();
  json.Key("path").String(config.path).Key("usable");
  if (config.usable == ConfigCheck::Usable::kUnknown)
    json.Null();
  else
    json.Bool(config.usable == ConfigCheck::Usable::kYes);
  json.Key("error").String(config.error);
  // The settings are missing, not null, unless the configuration is usable, so a reader has to
  // look at usable first.
  if (config.usable == ConfigCheck::Usable::kYes) {
    json.Key("server").String(config.server).Key("port").String(config.port);
    json.Key("localport").String(config.localPort);
    json.Key("on_account_error_action").Number(config.onAccountErrorAction);
    json.Key("account_remote").Number(config.accountRemote);
    json.Key("hook_users").String(config.hookUsers);
    json.Key("root_allowed").Bool(config.rootAllowed);
    json.Key("hook_when_agent_down").String(config.hookWhenAgentDown);
  }
  json.Key("problems").BeginArray();
  for (const std::string& problem : config.problems) json.String(problem);
  json.EndArray().EndObject();

  json.Key("server").BeginObject().Key("checked").Bool(serverChecked);
  if (serverChecked) {
    json.Key("reachable").Bool(server.reachable).Key("address").String(server.address);
    json.Key("error").String(server.error).Key("milliseconds").Number(server.milliseconds);
  }
  json.EndObject();

  json.Key("hook_port").BeginObject().Key("checked").Bool(hookPortChecked);
  if (hookPortChecked) {
    // Indexed by the enum value, so the names must follow the order of HookPortProbe::Holder:
    // kAgent is 0 and kUnknown is 3.
    static const char* const kHolders[] = {"agent", "nobody", "other", "unknown"};
    json.Key("port").Number(hookPort.port);
    json.Key("holder").String(kHolders[static_cast<int>(hookPort.holder)]);
    json.Key("uid");
    // The probe sets the owner only for kOther. For the other holders uid keeps its default 0,
    // which would read as root.
    if (hookPort.holder == HookPortProbe::Holder::kOther)
      json.Number(static_cast<long long>(hookPort.uid));
    else
      json.Null();
    json.Key("fds_compared").Bool(hookPort.fdsCompared).Key("error").String(hookPort.error);
  }
  json.EndObject();

  json.Key("offline_jobs").BeginObject().Key("path").String(jobs.path);
  // A missing jobs file has no error and so counts as readable, with counts of 0.
  json.Key("readable").Bool(jobs.error.empty()).Key("error").String(jobs.error);
  json.Key("waiting").Number(static_cast<long long>(jobs.Count(KeptJobs::State::kWaiting)));
  json.Key("sent").Number(static_cast<long long>(jobs.Count(KeptJobs::State::kSent)));
  json.Key("damaged").Number(
      static_cast<long long>(jobs.Count(KeptJobs::State::kDamaged) + damaged.jobs.size()));
  json.Key("damaged_new_bytes").Number(damagedAck.newBytes);
  json.Key("kept_since");
  if (jobs.created != 0)
    json.String(kvctl::IsoTime(jobs.created));
  else
    json.Null();
  json.Key("oldest");
  // The fields are written as separate members, where the text report joins them into one line.
  if (const KeptJobs::Job* oldest = jobs.Oldest())
    WriteJobJson(json, *oldest);
  else
    json.Null();
  json.EndObject();

  json.Key("events").BeginObject().Key("path").String(events.path);
  json.Key("error").String(events.error).Key("entries").BeginArray();
  for (const EventsTail::Entry& entry : events.entries)
    json.BeginObject().Key("time").String(entry.time).Key("text").String(entry.text).EndObject();
  json.EndArray().EndObject();

  json.Key("not_read").BeginArray();
  // The same lines as in the text report, and an empty array when every source could be read.
  for (const std::string& line : NotRead()) json.String(line);
  json.EndArray();
  json.EndObject();
  out << json.Text() << "\n";
}
