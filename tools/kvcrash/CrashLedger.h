#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvcrash {

// What the printing hook was told about one job.
struct HookOutcome {
  enum class Kind {
    kAccounted,     // status 0 and an identifier above 0
    kPrintedNoId,   // status 0 and identifier 0: printed, but no account of it
    kStored,        // identifier -1: kept offline, to be replayed
    kOther,         // a complete reply of any other kind (a refusal, say)
    kNoAnswer,      // reached the agent, but no complete reply came back
    kNotConnected,  // the agent's port refused the connection: never reached it
  };
  long job = 0;
  Kind kind = Kind::kNoAnswer;
  long status = 0;
  long id = 0;
};

const char* KindName(HookOutcome::Kind kind);

// The figures of one crash run and every broken invariant found in it.
struct CrashReport {
  std::map<HookOutcome::Kind, unsigned long> hooks;  // jobs, by what the hook was told
  unsigned long kills = 0;
  unsigned long stops = 0;  // agents ended by SIGTERM (the stop mode)
  unsigned long serverCrashes = 0;
  unsigned long deliveries = 0;  // job messages the server took (live and replayed)
  unsigned long replayed = 0;    // of which sent again from the jobs file
  unsigned long lost = 0;
  unsigned long duplicatesByKill = 0;
  unsigned long duplicatesByServerCrash = 0;
  unsigned long duplicatesUnexplained = 0;
  unsigned long unansweredReached = 0;  // jobs without an answer that reached the server
  std::vector<std::string> failures;    // one line each

  bool Passed() const { return failures.empty(); }
  // The figures, one per line.
  std::string Figures() const;
};

// Checks a crash run: what the hook was told about each job against what
// the simulated server's journal says reached it, with the harness's own
// events (agent starts and kills, server starts and crashes) in the same
// journal, and the jobs file as each killed agent left it.
//
// The journal is one order of events: the server appends "open", "read",
// "answered", "cut" and "closed" lines (see kvsimserver --journal); the
// harness appends "server-start PID", "server-crash PID", "agent-start N"
// before agent N runs, "agent-kill N" once agent N is dead and the server
// has read all it sent, "agent-term N" once agent N has ended after SIGTERM
// (an orderly stop, which cuts nothing), and "agent-stop N" for the final
// agent, whose end cuts nothing either. So every message read between "agent-start N" and the next
// "agent-kill"/"agent-stop" came from agent N.
//
// A job may reach the server more than once only when an exchange was cut
// after the server had read it, and each cut accounts for one job at most:
//   - a server crash: the server read the message, never answered it, and
//     was killed;
//   - an agent kill: the agent that sent the message was killed with the job
//     still unsent in its jobs file, and a later agent sent it again, unless
//     that agent had the server's answer in hand and told the hook the job
//     was stored (a job charged twice by the agent's own decision).
// Everything else is a failure: a job the hook was told it may print (or
// that was stored) that never reached the server; a duplicate no cut
// accounts for; a job that reached the server although the hook never
// reached the agent; an accounted job whose identifier is not the one the
// server gave; a job in the journal that no hook sent.
//
// Used by one thread.
class CrashLedger {
 public:
  void AddHook(const HookOutcome& outcome);
  // The unsent jobs in the jobs file of agent `instance` after it was killed.
  void AddSnapshot(int instance, const std::set<long>& unsentJobs);
  CrashReport Check(const std::string& journal) const;

 private:
  std::map<long, HookOutcome> hooks;
  std::map<int, std::set<long>> snapshots;
};

// The job identifiers of the unsent records in the bytes of a jobs file
// (2049-byte records: a sent byte, then the hook's request, NUL-padded).
std::set<long> UnsentJobs(const std::string& jobsFile);

}  // namespace kvcrash
