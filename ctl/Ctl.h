#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CtlPaths.h"

// kolvanectl's commands: `status [--json]`, `jobs [--json]`, `--help`,
// `--version`. Used by one thread.
class Ctl {
 public:
  // Exit status of a command line kolvanectl does not understand (sysexits'
  // EX_USAGE), apart from the 0, 1 and 2 of a status.
  static constexpr int kUsageError = 64;
  // Exit status when kolvanectl itself fails, so the agent's state is unknown.
  static constexpr int kInternalError = 3;

  explicit Ctl(const CtlPaths& paths) : paths_(paths) {}

  // Runs the command `args` (without the program name), writing to `out`
  // and `err`. Returns the exit status.
  int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

  static const char* Usage();

 private:
  CtlPaths paths_;
};
