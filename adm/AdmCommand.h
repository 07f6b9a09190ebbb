#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Storage.h"
#include "Table.h"

namespace kvadm {

// One kolvaneadm command (the words after the global options) run against
// the accounting store: users and groups with their page quotas, members
// (given, or taken from the system's group database), printer prices,
// balance credits, listings, and usage reports per user, group or printer
// and UTC day, printed as CSV or JSON. Amounts are read and written in
// currency units with two decimals ("0.05"), kept in minor units. Each
// command is one store transaction. Used by one thread.
class AdmCommand {
 public:
  // A command line kolvaneadm cannot run; the message says why.
  class UsageError : public std::runtime_error {
   public:
    explicit UsageError(const std::string& what) : std::runtime_error(what) {}
  };
  // The commands, for --help.
  static const char kUsage[];

  // `now` (Unix seconds) is the end of a report with no --to.
  AdmCommand(kvserver::Storage& store, std::ostream& out, int64_t now);

  // Throws UsageError, or the store's StorageError (nothing is then kept).
  void Run(const std::vector<std::string>& words);

  // "12", "-3.5", "0.05" -> minor units; at most two decimals and no more
  // than kMaxAmount. Returns false for anything else.
  static bool ParseMoney(const std::string& text, int64_t& minor);
  // Pages: a whole number from 0 to kMaxPages, or "none" (-1).
  static bool ParseQuota(const std::string& text, int64_t& pages);
  // "YYYY-MM-DD" -> that UTC day's first second.
  static bool ParseDay(const std::string& text, int64_t& start);

  static constexpr int64_t kMaxAmount = 1000000000000;  // minor units
  static constexpr int64_t kMaxPages = 1000000000;

 private:
  void User(const std::vector<std::string>& words);
  void Group(const std::vector<std::string>& words);
  void Price(const std::vector<std::string>& words);
  void Credit(const std::vector<std::string>& words);
  void List(const std::vector<std::string>& words);
  void Report(const std::vector<std::string>& words);
  void Import(const std::vector<std::string>& groups);
  // Runs `work` in one store transaction, rolled back if it throws.
  void Transaction(const std::function<void()>& work);
  // Takes "--format F" out of `words`; throws UsageError on a bad value.
  Table::Format TakeFormat(std::vector<std::string>& words);
  // Takes "OPTION VALUE" out of `words`: the value, or `fallback`.
  static std::string TakeOption(std::vector<std::string>& words, const char* option,
                                const std::string& fallback);

  kvserver::Storage& store_;
  std::ostream& out_;
  int64_t now_;
};

}  // namespace kvadm
