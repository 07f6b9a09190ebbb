// kolvaneserver: the Kolvane accounting server.
#include <cstdio>

#include "Error.h"
#include "Hooks.h"
#include "ServerMain.h"

namespace Kolvane {

// Appends the line feed itself.
void Log(const char* line) { fprintf(stderr, "%s\n", line); }

// Takes ownership: the error must come from new and is gone once this returns.
void Report(Error* error) {
  fprintf(stderr, "kolvaneserver: %s\n", error->message.c_str());
  delete error;
}

}  // namespace Kolvane

int main(int argc, char** argv) { return kvserver::ServerMain(argc, argv); }
