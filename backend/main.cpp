// kolvane: the CUPS backend that asks the Kolvane agent before every job.
// Installed as /usr/lib/cups/backend/kolvane, mode 0700.
#include <cstdio>
#include <memory>
#include <string>

#include "Backend.h"
#include "Error.h"
#include "Hooks.h"

namespace Kolvane {

// The runtime's trace lines go to CUPS's log at its debug level.
void Log(const char* line) { fprintf(stderr, "DEBUG: %s\n", line); }

void Report(Error* error) {
  std::unique_ptr<Error> owned(error);
  std::string text = owned->message;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  fprintf(stderr, "DEBUG: %s\n", text.c_str());
}

}  // namespace Kolvane

int main(int argc, char** argv) {
  Backend backend{Backend::Settings()};
  return backend.Run(argc, argv);
}
