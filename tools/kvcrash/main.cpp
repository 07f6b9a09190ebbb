// kvcrash: the crash-consistency run of the agent (see --help).
#include <signal.h>

#include <cstdio>
#include <string>

#include "CrashOptions.h"
#include "CrashRun.h"

int main(int argc, char** argv) {
  kvcrash::CrashOptions options;
  std::string error;
  switch (options.Parse(argc, argv, error)) {
    case kvcrash::CrashOptions::Outcome::kHelp:
      fputs(kvcrash::kUsage, stdout);
      return 0;
    case kvcrash::CrashOptions::Outcome::kError:
      fprintf(stderr, "kvcrash: %s\nTry 'kvcrash --help'.\n", error.c_str());
      return 2;
    case kvcrash::CrashOptions::Outcome::kRun:
      break;
  }
  // A hook's peer may vanish at any moment; that is what the run is about.
  signal(SIGPIPE, SIG_IGN);
  kvcrash::CrashRun run(options);
  return run.Run();
}
