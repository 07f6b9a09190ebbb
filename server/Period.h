#pragma once

#include <cstdint>
#include <string>

namespace kvserver {

// The quota period: quotas count the pages charged since the period began,
// so every quota starts afresh at the next period's start without any job
// having to run. Periods begin at local midnight: daily, on Mondays
// (weekly), or on the first of the month (monthly, the default). Any thread.
class Period {
 public:
  enum class Kind { kDaily, kWeekly, kMonthly };

  // The start (Unix seconds) of the period that holds `now`, in the
  // process's time zone.
  static int64_t Start(Kind kind, int64_t now);
  // "daily", "weekly" or "monthly"; returns false for anything else.
  static bool Parse(const std::string& text, Kind& kind);
};

}  // namespace kvserver
