#pragma once

#include <ctime>
#include <string>

namespace kvctl {

// "2026-12-16 17:20:03" in local time; empty for 0 (unknown).
inline std::string LocalTime(time_t when) {
  if (when == 0) return "";
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return "";
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "2026-12-16T17:20:03+0000" for machines; empty for 0 (unknown).
inline std::string IsoTime(time_t when) {
  if (when == 0) return "";
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return "";
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

// "3d 4h", "2h 5m", "40s": how long ago, roughly.
inline std::string Duration(long seconds) {
  if (seconds < 0) seconds = 0;
  const long days = seconds / 86400, hours = seconds % 86400 / 3600;
  const long minutes = seconds % 3600 / 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(seconds % 60) + "s";
  return std::to_string(seconds) + "s";
}

}  // namespace kvctl
