#pragma once

#include <cstdint>
#include <string>

#include "Period.h"
#include "Request.h"
#include "Storage.h"

namespace kvserver {

// The accounting rules: what a registration, a job and a deletion do to the
// store and what the workstation is answered. Every call runs inside the
// transaction its caller (the server's event loop) opened, and throws what
// the store throws (StorageError); the caller then rolls back and answers
// "not accounted". One thread at a time, as its Storage.
class Accountant {
 public:
  struct Settings {
    // How long a job is remembered for exactly-once charging: longer than a
    // workstation may plausibly stay offline before it replays its jobs.
    int64_t dedupWindow = 90 * 86400;
    Period::Kind period = Period::Kind::kMonthly;
  };
  // The statuses of a job's answer. 3 is the agent's "keep it offline and
  // send it again"; the server gives it only when it could not account.
  static constexpr int kAccepted = 0;
  static constexpr int kRefused = 1;
  static constexpr int kMalformed = 2;
  static constexpr int kNotAccounted = 3;

  struct Answer {
    int status = kAccepted;
    int64_t id = 0;
    std::string message;
  };

  Accountant(Storage& storage, const Settings& settings);

  // A valid REG: the workstation's registration id.
  int64_t Register(const Request& request, int64_t now);
  // A valid ACC: charges the job once (a second arrival of the same job gets
  // the first one's answer), refusing a live job past a quota or the balance.
  Answer Job(const Request& request, int64_t now);
  // A valid DEL: returns the job's charge. Returns whether there was one.
  bool Delete(const Request& request);

  // The wire form of the answers: "status TAB id TAB message LF" and
  // "status TAB id LF".
  static std::string JobReply(const Answer& answer);
  static std::string RegisterReply(int status, int64_t id);
  // The job's identity for exactly-once charging: a hash of every ACC field
  // but the offline flag, so a replay of a live job matches it.
  static std::string Fingerprint(const Request& request);
  // Minor units as "12.34" (two decimals).
  static std::string Money(int64_t amount);

 private:
  // Empty when the live job fits the quotas and the balance; otherwise the
  // refusal's message.
  // Whether a job matching the earlier charge `prior` is that job again
  // (answered as before) rather than a new print of it (charged).
  static bool SameJob(const Charge& prior, bool offline);
  // `used`: the user's pages in this period before the job.
  std::string Refusal(const Account& account, int64_t used, int64_t need, int64_t amount,
                      int64_t since);
  // The accepted job's message: the quota left after it (`used` includes
  // it) and the balance; empty when the user has neither quota nor price.
  static std::string Accepted(const Account& account, int64_t used, int64_t amount);

  Storage& storage_;
  Settings settings_;
};

}  // namespace kvserver
