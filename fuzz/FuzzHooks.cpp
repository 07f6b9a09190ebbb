// The runtime's hooks for the fuzz targets: trace lines are dropped (writing
// them would only slow the fuzzer down) and reported Errors are deleted.
#include "Error.h"
#include "Hooks.h"

namespace Kolvane {

void Log(const char*) {}

void Report(Error* error) { delete error; }

}  // namespace Kolvane
