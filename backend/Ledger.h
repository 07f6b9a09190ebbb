#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "AgentLink.h"

// What the backend has told the agent of each job, keyed by the job's uuid,
// so that a job CUPS runs again (its device failed, or the agent was away)
// is charged once: a job is `asked` just before its request goes out,
// `answered` with the verdict once it comes, and `withdrawn` once the
// backend has given the request up and the agent has taken its DEL (a job
// left `asked` owes the agent that DEL before it is asked again). Each
// state is on disk before the backend acts on it.
//
// One line per job, "uuid<tab>job<tab>state<tab>time<tab>status<tab>agent
// job<tab>message" (the time only for the reader). Entries are not aged by
// the wall clock, which may jump: an entry goes when the scheduler no
// longer knows its CUPS job (`schedulerKnows`, by default its control file
// c<job> under RequestRoot), after which CUPS cannot run the job again; and
// beyond `maxEntries` the oldest go. The file and its directory are private
// (0600, 0700); concurrent backends take turns on a lock file beside it, and
// a write replaces the file whole (rename), so a reader never sees half of
// one. Any thread; any number of processes.
class Ledger {
 public:
  enum class State { kAsked, kAnswered, kWithdrawn };
  struct Entry {
    State state = State::kAsked;
    // The CUPS job id; 0 when unknown (kept until the bound drops it).
    long cupsJob = 0;
    // Meaningful when answered.
    AgentLink::Verdict verdict;
  };
  // Whether the scheduler still knows CUPS job `cupsJob` (so could run it
  // again). Must not throw.
  using Known = std::function<bool(long cupsJob)>;

  Ledger(std::string path, Known schedulerKnows)
      : path_(std::move(path)), schedulerKnows_(std::move(schedulerKnows)) {}

  // The scheduler's control files under `requestRoot`: a job is known while
  // c<job> (five digits at least) exists or cannot be looked at.
  static Known ControlFiles(const std::string& requestRoot);

  // The entry for `uuid`. Returns false when there is none or the ledger
  // cannot be read.
  bool Find(const std::string& uuid, Entry& entry) const;
  // Records `entry` for `uuid` (written with `now`), replacing its earlier
  // entry, and drops the entries of jobs the scheduler no longer knows and
  // the oldest beyond `maxEntries`. Throws a system-call Error when the
  // ledger cannot be written.
  void Record(const std::string& uuid, const Entry& entry, time_t now);

  static const char* Name(State state);

  // Far beyond the jobs a scheduler keeps (MaxJobs is 500 by default).
  size_t maxEntries = 4000;

 private:
  std::string path_;
  Known schedulerKnows_;
};
