// kolvanereport: the kolvane accounting server's read-only web report.
#include <cstdio>

#include "Error.h"
#include "Hooks.h"
#include "ReportMain.h"

// The runtime's hooks: trace and reported failures go to standard error,
// which the service's journal keeps.
namespace Kolvane {

void Log(const char* line) { fprintf(stderr, "%s\n", line); }

void Report(Error* error) {
  fprintf(stderr, "kolvanereport: %s\n", error->message.c_str());
  delete error;
}

}  // namespace Kolvane

int main(int argc, char** argv) { return kvserver::ReportMain(argc, argv); }
