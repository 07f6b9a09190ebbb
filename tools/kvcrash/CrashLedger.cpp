/*
 * Reconciles three accounts of a crash test: what each hook was told, which jobs were unsent in an
 * agent's jobs file, and the journal of what the server read and answered. AddHook and AddSnapshot
 * must supply the first two before Check is called with the journal. Check groups the server's
 * reads by job, then looks for duplicates and contradictions, and last for jobs that were promised
 * but not taken. A duplicate is excused only by a kill or server crash that could have caused it,
 * and the outcome is a CrashReport that Figures prints.
 */
#include "CrashLedger.h"

#include <cstdlib>
#include <sstream>

namespace kvcrash {

namespace {

// Returns one field more than there are separators and keeps empty ones: "a,,b" split at "," gives
// "a", "" and "b". The result has at least one element, so callers may read [0] unchecked. The
// separator must not be empty, or the search would not advance.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos;
       start = end + separator.size())
    fields.push_back(text.substr(start, end - start));
  fields.push_back(text.substr(start));
  return fields;
}

// A whole decimal number, or false.
bool Number(const std::string& text, long& value) {
  // Without this an empty text would pass, as strtol stops at once on its terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  // Written even when the function goes on to return false, so callers must not use value then.
  value = strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

// One job message the server read.
struct Delivery {
  unsigned long line = 0;  // in the journal, from 1
  long serverPid = 0;
  long serial = 0;
  // Stays -1 for a message read while the journal shows no agent running.
  int instance = -1;  // the agent that sent it
  bool live = true;   // offline flag 0
  bool answered = false;
  long status = 0;  // when answered
  long id = 0;
};

std::string Describe(const Delivery& d) {
  std::ostringstream text;
  text << "line " << d.line << " (" << (d.live ? "live" : "replayed") << ", agent #" << d.instance
       << ", ";
  if (d.answered)
    text << "answered " << d.status << "/" << d.id;
  else
    text << "not answered";
  text << ")";
  return text.str();
}

}  // namespace

const char* KindName(HookOutcome::Kind kind) {
  switch (kind) {
    case HookOutcome::Kind::kAccounted:
      return "accounted (status 0, id > 0)";
    case HookOutcome::Kind::kPrintedNoId:
      return "printed with id 0 (status 0)";
    case HookOutcome::Kind::kStored:
      return "stored (id -1)";
    case HookOutcome::Kind::kOther:
      return "other reply";
    case HookOutcome::Kind::kNoAnswer:
      return "no answer (agent killed mid-request)";
    case HookOutcome::Kind::kNotConnected:
      return "not connected (agent down)";
  }
  return "?";
}

std::string CrashReport::Figures() const {
  std::ostringstream text;
  unsigned long jobs = 0;
  // The total is summed from the outcome kinds, so it agrees with the breakdown printed below it.
  for (const auto& entry : hooks) jobs += entry.second;
  text << "agent kills: " << kills << "\n"
       << "agent stops (SIGTERM): " << stops << "\n"
       << "server crashes: " << serverCrashes << "\n"
       << "jobs sent by the hooks: " << jobs << "\n";
  for (const auto& entry : hooks)
    text << "  " << KindName(entry.first) << ": " << entry.second << "\n";
  text << "job messages the server read: " << deliveries << " (" << replayed
       << " replayed from the jobs file)\n"
       << "lost: " << lost << "\n"
       << "duplicates from an agent kill: " << duplicatesByKill << "\n"
       << "duplicates from a server crash: " << duplicatesByServerCrash << "\n"
       << "duplicates unexplained: " << duplicatesUnexplained << "\n"
       << "jobs without an answer that reached the server: " << unansweredReached << "\n"
       << "broken invariants: " << failures.size() << "\n";
  return text.str();
}

// Keyed by job number: a second outcome for the same job replaces the first.
void CrashLedger::AddHook(const HookOutcome& outcome) { hooks[outcome.job] = outcome; }

// Check takes this set as the jobs still unsent when that agent was killed, so a missing snapshot
// leaves its duplicates unexplained.
void CrashLedger::AddSnapshot(int instance, const std::set<long>& unsentJobs) {
  snapshots[instance] = unsentJobs;
}

CrashReport CrashLedger::Check(const std::string& journal) const {
  CrashReport report;
  std::map<long, std::vector<Delivery>> byJob;
  // A serial identifies a message only within one server process, so the pid is part of the key.
  // The value is an index and not a pointer, because the vectors move their elements as they grow.
  std::map<std::pair<long, long>, std::pair<long, size_t>> bySerial;  // -> job, index
  std::set<long> crashedServers;
  std::set<int> killedAgents;
  int instance = -1;
  unsigned long lineNumber = 0;

  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    ++lineNumber;
    const std::vector<std::string> f = Split(line, "\t");
    long number = 0;
    if (f[0] == "agent-start" && f.size() == 2 && Number(f[1], number)) {
      instance = static_cast<int>(number);
    } else if ((f[0] == "agent-kill" || f[0] == "agent-stop" || f[0] == "agent-term") &&
               f.size() == 2) {
      // Only a kill cuts an exchange: a stopped agent finishes what it began.
      if (f[0] == "agent-kill" && Number(f[1], number))
        killedAgents.insert(static_cast<int>(number));
      if (f[0] == "agent-term") ++report.stops;
      // Until the next agent-start, messages belong to no agent and cannot be excused by a kill.
      instance = -1;
    } else if (f[0] == "server-crash" && f.size() == 2 && Number(f[1], number)) {
      crashedServers.insert(number);
    } else if (f[0] == "read" && f.size() == 5) {
      // The message as the server traced it: its tabs and line feed escaped.
      const std::vector<std::string> m = Split(f[4], "\\t");
      if (m[0] != "ACC") continue;
      Delivery d;
      d.line = lineNumber;
      d.instance = instance;
      long job = 0;
      // The job number is the third field of a message here, but the second in the jobs file that
      // UnsentJobs reads.
      if (m.size() < 4 || !Number(f[1], d.serverPid) || !Number(f[3], d.serial) ||
          !Number(m[2], job)) {
        report.failures.push_back("line " + std::to_string(lineNumber) +
                                  ": a job message with no job the hooks sent: " + f[4]);
        continue;
      }
      // The last field still carries the escaped line feed, so a replayed message ends in 1
      // followed by backslash and n.
      d.live = m.back() != "1\\n";
      std::vector<Delivery>& list = byJob[job];
      // Taken before the push, so list.size() is the index the new delivery is about to get.
      bySerial[{d.serverPid, d.serial}] = {job, list.size()};
      list.push_back(d);
    } else if (f[0] == "answered" && f.size() == 5) {
      long pid = 0, serial = 0;
      if (!Number(f[1], pid) || !Number(f[3], serial)) continue;
      const auto found = bySerial.find({pid, serial});
      if (found == bySerial.end()) continue;  // a registration's answer
      Delivery& d = byJob[found->second.first][found->second.second];
      const std::vector<std::string> r = Split(f[4], "\\t");
      d.answered = true;
      Number(r[0], d.status);
      if (r.size() > 1) Number(r[1], d.id);
    }
  }
  report.kills = killedAgents.size();
  report.serverCrashes = crashedServers.size();

  for (const auto& entry : hooks) ++report.hooks[entry.second.kind];

  // One kill or crash excuses a single duplicate. These sets record which are spent, so a second
  // job blaming the same event is reported.
  std::set<int> usedKills;
  std::set<long> usedCrashes;
  for (auto& entry : byJob) {
    const long job = entry.first;
    const std::string name = "job " + std::to_string(job) + ": ";
    const auto hook = hooks.find(job);
    if (hook == hooks.end()) {
      report.failures.push_back(name + "reached the server, but no hook sent it");
      continue;
    }
    // An answer of status 3 says the server did not account the job.
    std::vector<Delivery> taken;
    for (const Delivery& d : entry.second) {
      ++report.deliveries;
      if (!d.live) ++report.replayed;
      // A refused delivery still counts as read but not as taken: answers 3 and then 0 leave one
      // entry, so the resend is no duplicate.
      if (!(d.answered && d.status == 3)) taken.push_back(d);
    }
    const HookOutcome& told = hook->second;
    if (told.kind == HookOutcome::Kind::kNotConnected && !taken.empty())
      report.failures.push_back(name + "reached the server at " + Describe(taken[0]) +
                                ", though its hook never reached the agent");
    // Counted but not a failure, since the hook got no clear promise either way.
    if ((told.kind == HookOutcome::Kind::kNoAnswer || told.kind == HookOutcome::Kind::kOther) &&
        !taken.empty())
      ++report.unansweredReached;
    if (told.kind == HookOutcome::Kind::kAccounted) {
      bool matched = false;
      // A server killed between its answer and that answer's journal line
      // leaves the answer unwritten; such a job cannot be checked.
      for (const Delivery& d : taken)
        matched = matched || (d.live && ((d.answered && d.id == told.id) ||
                                         (!d.answered && crashedServers.count(d.serverPid))));
      if (!matched)
        report.failures.push_back(name + "the hook was told id " + std::to_string(told.id) +
                                  ", which no server answer to it gave");
    }
    // Compares neighbours in journal order, so three taken deliveries give two duplicates. The
    // earlier of each pair is the one whose exchange must have been cut. Writing i + 1 avoids
    // wrapping below zero when the list is empty.
    for (size_t i = 0; i + 1 < taken.size(); ++i) {
      const Delivery& d = taken[i];
      const Delivery& again = taken[i + 1];
      // The server crash is tried first, so a duplicate that fits both causes does not use up the
      // agent's kill.
      if (!d.answered && crashedServers.count(d.serverPid) && !usedCrashes.count(d.serverPid)) {
        usedCrashes.insert(d.serverPid);
        ++report.duplicatesByServerCrash;
        continue;
      }
      const auto snapshot = snapshots.find(d.instance);
      const bool storedAtKill = snapshot != snapshots.end() && snapshot->second.count(job) != 0;
      // The server's live answer and the hook's "stored" contradict each other, so a kill may not
      // excuse this case.
      const bool answeredYetStored =
          d.live && d.answered && told.kind == HookOutcome::Kind::kStored;
      // A kill explains the repeat only if the job was still unsent in that agent's file and a
      // later agent sent it again.
      if (d.instance >= 0 && killedAgents.count(d.instance) && again.instance > d.instance &&
          storedAtKill && !answeredYetStored && !usedKills.count(d.instance)) {
        usedKills.insert(d.instance);
        ++report.duplicatesByKill;
        continue;
      }
      ++report.duplicatesUnexplained;
      std::string why;
      // Names the first condition that ruled out an excuse; the order puts the most specific cause
      // first.
      if (answeredYetStored)
        why = "the server had answered it live, yet the hook was told it was stored";
      else if (d.instance >= 0 && usedKills.count(d.instance) && storedAtKill)
        why = "the kill of agent #" + std::to_string(d.instance) +
              " already accounts for another job";
      else if (!d.answered && usedCrashes.count(d.serverPid))
        why = "that server crash already accounts for another job";
      else if (again.instance == d.instance)
        why = "the same agent sent it again";
      else if (!storedAtKill)
        why = "it was not left unsent in the jobs file of the agent that sent it";
      else
        why = "no kill or server crash cut its exchange";
      report.failures.push_back(name + "reached the server again at " + Describe(again) +
                                " after " + Describe(d) + ": " + why);
    }
  }

  // Starts from the hooks because a job the server did not read has no entry in byJob.
  for (const auto& entry : hooks) {
    const HookOutcome& told = entry.second;
    const bool mustReach = told.kind == HookOutcome::Kind::kAccounted ||
                           told.kind == HookOutcome::Kind::kPrintedNoId ||
                           told.kind == HookOutcome::Kind::kStored;
    if (!mustReach) continue;
    const auto found = byJob.find(entry.first);
    bool reached = false;
    if (found != byJob.end())
      for (const Delivery& d : found->second) reached = reached || !(d.answered && d.status == 3);
    // A job whose deliveries were all answered with status 3 is lost too, just like one with none.
    if (!reached) {
      ++report.lost;
      report.failures.push_back("job " + std::to_string(entry.first) +
                                ": lost: the hook was told " + KindName(told.kind) + " (" +
                                std::to_string(told.status) + "/" + std::to_string(told.id) +
                                "), the server never took it");
    }
  }
  return report;
}

std::set<long> UnsentJobs(const std::string& jobsFile) {
  constexpr size_t kRecord = 2049;
  std::set<long> jobs;
  // Steps through whole records and ignores a partial one at the end: 5000 bytes hold records at 0
  // and 2049, and the last 902 bytes are skipped.
  for (size_t at = 0; at + kRecord <= jobsFile.size(); at += kRecord) {
    // A first byte other than 0 marks a record already sent.
    if (jobsFile[at] != 0) continue;
    std::string text = jobsFile.substr(at + 1, kRecord - 1);
    // Cuts the NUL padding off; a record filled to its last byte has none and is kept whole.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    const std::vector<std::string> fields = Split(text, "\t");
    long job = 0;
    if (fields.size() > 1 && Number(fields[1], job)) jobs.insert(job);
  }
  return jobs;
}

}  // namespace kvcrash
