#pragma once

#include <string>

#include "SimScript.h"

namespace kvsim {

// The simulated accounting server's command line, parsed.
struct SimOptions {
  enum class Outcome { kRun, kHelp, kError };

  // Parses argv[1..argc-1]. kError leaves the reason in `error`.
  Outcome Parse(int argc, const char* const* argv, std::string& error);

  int port = -1;                 // 0: any free port
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  bool clock = false;            // journal lines begin with the time
  std::string record = "-";      // "-": standard output
  std::string journal;           // empty: no journal
  bool ready = false;            // print the readiness line once listening
  bool quiet = false;            // no trace on standard error
  std::string message;           // third field of job accounting replies
  unsigned long slowAfterSignalMs = 0;  // 0: SIGUSR1 is not taken
  long firstRegistrationId = 1;  // identifiers handed out count up from these
  long firstJobId = 1;
  SimScript script;
};

// The --help text.
extern const char kUsage[];

}  // namespace kvsim
