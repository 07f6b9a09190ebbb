#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvserver {

// One line from an agent, taken apart and checked. A pure function of the
// line's bytes: no state, no allocation beyond the result; any thread.
//
//   REG   client-type host
//   ACC   registration job-id user printer pages copies host title offline
//   DEL   job-id user printer host
//   UNREG client-type registration
//
// Fields are separated by one TAB; the line comes without its LF.
struct Request {
  enum class Kind { kReg, kAcc, kDel, kUnreg, kUnknown };

  // Longest line accepted, its LF included: a title is at most 200 bytes,
  // the other fields are short, and more than this is no agent's message.
  static constexpr size_t kMaxLine = 4096;
  // Bounds on the numbers of a job; past them the job is malformed.
  static constexpr int64_t kMaxPages = 1000000;
  static constexpr int64_t kMaxCopies = 10000;

  Kind kind = Kind::kUnknown;
  // False when the line is not a well-formed message of its kind; `why`
  // then says what is wrong. A malformed REG or ACC is still answered (the
  // agent is waiting for a reply); anything else malformed is not.
  bool valid = false;
  std::string why;

  std::vector<std::string> fields;  // as received, the first ("ACC") included
  int64_t registration = 0;         // ACC, UNREG
  int64_t pages = 0, copies = 0;    // ACC
  bool offline = false;             // ACC

  // The named fields (empty when the kind has no such field).
  const std::string& host() const;
  const std::string& jobId() const;
  const std::string& user() const;
  const std::string& printer() const;
  const std::string& title() const;

  // Never throws beyond std::bad_alloc.
  static Request Parse(std::string_view line);
  // A decimal number as "%ld" writes it: an optional minus sign, then 1 to 18
  // digits without a leading zero (0 itself excepted). Returns false for
  // anything else.
  static bool ParseNumber(std::string_view text, int64_t& value);
};

}  // namespace kvserver
