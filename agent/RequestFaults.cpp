/*
 * Failures are grouped in windows that start with a failure or a summary, not at fixed clock
 * times. A window turns over when Note finds it expired, or when the accept loop calls Due after
 * the wait DueInMs gave. Either way the summary is built under the lock and written after its
 * release.
 */
#include "RequestFaults.h"

#include <algorithm>

#include "Error.h"

void RequestFaults::Note(const std::string& text) {
  std::string summary;
  bool full = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point at = now();
    // Done before counting `text`, so an expired window's summary excludes it and precedes it in
    // the log.
    if (!started || at - intervalStart >= kReportInterval) summary = NewInterval(at);
    if (written < kFullPerInterval) {
      ++written;
      full = true;
    } else {
      ++counted;
      lastText = text;
    }
  }
  if (!summary.empty()) Write(summary);
  if (full) Write(text);
}

int RequestFaults::DueInMs() {
  const int theirs = inner == nullptr ? -1 : inner->DueInMs();
  int ours;
  {
    std::lock_guard<std::mutex> hold(lock);
    ours = DueInMsLocked(now());
  }
  // Negative means nothing is due, so a plain minimum would let -1 hide a real wait.
  if (ours < 0) return theirs;
  if (theirs < 0) return ours;
  return std::min(ours, theirs);
}

int RequestFaults::DueInMsLocked(Clock::time_point at) const {
  if (counted == 0) return -1;
  // Rounded up: 0.4 ms left gives 1, so 0 means the minute has really passed.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(intervalStart + kReportInterval - at).count();
  return static_cast<int>(std::max<long long>(0, left));
}

void RequestFaults::Due() {
  if (inner != nullptr) inner->Due();
  std::string summary;
  {
    std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point at = now();
    // The accept loop may come early (a signal cut its wait short, or the
    // gate's own summary was due): the minute still holds.
    if (DueInMsLocked(at) == 0) summary = NewInterval(at);
  }
  if (!summary.empty()) Write(summary);
}

std::string RequestFaults::NewInterval(Clock::time_point at) {
  std::string summary;
  // With 25 failures in one window, 10 were written and this says 15.
  if (counted > 0)
    summary = "Conexões locais encerradas por erro e não registradas uma a uma no último minuto: " +
              std::to_string(counted) + "; a última: " + lastText;
  started = true;
  intervalStart = at;
  written = 0;
  counted = 0;
  lastText.clear();
  return summary;
}

void RequestFaults::Write(const std::string& text) {
  try {
    if (report) report(text);
  } catch (Error* error) {
    delete error;
  } catch (...) {
  }
}
