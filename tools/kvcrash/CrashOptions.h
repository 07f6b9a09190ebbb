#pragma once

#include <string>

namespace kvcrash {

// The crash harness's command line, parsed.
struct CrashOptions {
  enum class Outcome { kRun, kHelp, kError };

  // Parses argv[1..argc-1]. kError leaves the reason in `error`.
  Outcome Parse(int argc, const char* const* argv, std::string& error);

  std::string agent;   // kolvaneclient
  std::string server;  // kvsimserver
  unsigned long seed = 0;
  bool seedGiven = false;
  unsigned kills = 300;
  // Ends each agent with SIGTERM (an orderly stop) instead of SIGKILL.
  bool terminate = false;
  unsigned hooks = 3;
  unsigned minUpMs = 0;
  unsigned maxUpMs = 1500;
  unsigned serverTogglePercent = 40;
  unsigned paceMs = 20;
  unsigned drainSeconds = 60;
  unsigned settleSeconds = 0;
  unsigned lateAnswerMs = 0;
  unsigned startSeconds = 20;  // bound on an agent's or a server's start
  unsigned timeLimitSeconds = 540;
};

// The --help text.
extern const char kUsage[];

}  // namespace kvcrash
