#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "ConnectionFilter.h"

// Keeps the hook port's failed connections from flooding the events log:
// unknown commands, requests cut short, too large, of several lines or with a
// NUL, receives that fail or time out, and whatever else ends a connection
// with an error. Each is written in full while fewer than kFullPerInterval
// were written in the current minute; the rest of the minute's are counted,
// and once the minute is over one summary gives their number and the last
// one's text. So twelve thousand bad requests cost a few entries a minute
// instead of twelve thousand, and cannot rotate the job traces away.
//
// It is also the hook port's connection filter around the gate (`inner`),
// so that the accept loop, which wakes for the gate's summaries, wakes for
// this one too: a burst's summary is written when its minute ends, without
// waiting for another connection. Admit is the inner filter's.
//
// Note: the receiver thread; the filter calls: the accept loop's thread.
// `lock` guards the counters and is a leaf; `report` is called without it.
class RequestFaults : public ConnectionFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kReportInterval{1};
  static constexpr unsigned kFullPerInterval = 10;

  // Counts one failed connection whose error text is `text`; writes it in
  // full, or leaves it for the summary. Never throws.
  void Note(const std::string& text);

  bool Admit(int fd) override { return inner == nullptr || inner->Admit(fd); }
  int DueInMs() override;
  void Due() override;

  // Set before the accept loop starts.
  ConnectionFilter* inner = nullptr;
  // Writes one entry to the events log.
  std::function<void(const std::string&)> report;
  // The time; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  // The summary of the counted ones, if any, and a new minute from `at`;
  // called with `lock` held. Returns the summary's text (empty: none).
  std::string NewInterval(Clock::time_point at);
  int DueInMsLocked(Clock::time_point at) const;
  // Hands `text` to report, swallowing whatever it throws.
  void Write(const std::string& text);

  std::mutex lock;
  bool started = false;
  Clock::time_point intervalStart;
  unsigned written = 0;
  unsigned long counted = 0;
  std::string lastText;
};
