// kolvanectl: the administrator's view of the Kolvane agent on this
// workstation.
#include <iostream>
#include <string>
#include <vector>

#include "Ctl.h"
#include "Error.h"
#include "Failure.h"
#include "Hooks.h"

namespace Kolvane {

// The agent's code that kolvanectl runs (the configuration reader) traces
// what it does; that is the agent's log, not the administrator's output.
void Log(const char*) {}

void Report(Error* error) { delete error; }

}  // namespace Kolvane

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Ctl(CtlPaths()).Run(args, std::cout, std::cerr);
  } catch (Error* error) {
    // Only kolvanectl's own trouble gets here (making a lock, say): the
    // agent's state is then unknown, which is neither 0, 1 nor 2.
    std::cerr << "kolvanectl: " << kvctl::TakeText(error) << std::endl;
    return Ctl::kInternalError;
  }
}
