#pragma once

#include <ctime>
#include <string>

#include "AgentLink.h"

// The verdicts the backend got from the agent, keyed by the job's uuid, so
// that a job CUPS runs again (its device failed) is asked about, and charged,
// once. One line per job, "uuid<tab>time<tab>status<tab>job<tab>message";
// entries older than a week are dropped at each write. The file and its
// directory are private (0600, 0700); concurrent backends take turns on a
// lock file beside it, and a write replaces the file whole (rename), so a
// reader never sees half of one. Any thread; any number of processes.
class Ledger {
 public:
  explicit Ledger(std::string path) : path_(std::move(path)) {}

  // The verdict recorded for `uuid` within the last week. Returns false when
  // there is none or the ledger cannot be read.
  bool Find(const std::string& uuid, time_t now, AgentLink::Verdict& verdict) const;
  // Records `verdict` for `uuid` at `now` and drops entries older than a
  // week. Throws a system-call Error when the ledger cannot be written.
  void Record(const std::string& uuid, const AgentLink::Verdict& verdict, time_t now);

  static const time_t kMaxAge = 7 * 24 * 3600;

 private:
  std::string path_;
};
