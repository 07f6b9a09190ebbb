/*
 * Finds where a quota period begins by breaking the time into local calendar fields, moving them
 * back and letting mktime rebuild it.
 */
#include "Period.h"

#include <ctime>

namespace kvserver {

int64_t Period::Start(Kind kind, int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm local {};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Sunday (0) goes back 6 days, Monday (1) none; mktime carries a day below 1 into the month
  // before.
  if (kind == Kind::kWeekly) local.tm_mday -= (local.tm_wday + 6) % 7;  // back to Monday
  if (kind == Kind::kMonthly) local.tm_mday = 1;
  // mktime decides daylight saving itself for the new date.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

bool Period::Parse(const std::string& text, Kind& kind) {
  if (text == "daily")
    kind = Kind::kDaily;
  else if (text == "weekly")
    kind = Kind::kWeekly;
  else if (text == "monthly")
    kind = Kind::kMonthly;
  else
    return false;
  return true;
}

}  // namespace kvserver
