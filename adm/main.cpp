// kolvaneadm: administers the accounting server's store (see AdmMain).
#include <cstdio>

#include "AdmMain.h"
#include "Error.h"
#include "Hooks.h"

// The runtime's hooks: kolvaneadm is a short command, so its trace and
// reported failures go to standard error.
namespace Kolvane {

void Log(const char* line) { fprintf(stderr, "%s\n", line); }

void Report(Error* error) {
  fprintf(stderr, "kolvaneadm: %s\n", error->message.c_str());
  delete error;
}

}  // namespace Kolvane

int main(int argc, char** argv) { return kvadm::AdmMain(argc, argv); }
