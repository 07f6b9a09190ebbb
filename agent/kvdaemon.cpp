// kolvaneclient: the print-accounting agent of the workstation.
#include <iostream>

#include "Application.h"
#include "Error.h"
#include "Hooks.h"
#include "Tracer.h"

namespace Kolvane {

// Until the events log is first opened, trace lines are held for it (one
// thread runs then); afterwards they go through the application object,
// under the log's lock, into the log file.
void Log(const char* line) {
  if (ErrorLog::Holding()) {
    ErrorLog::Hold(line);
    return;
  }
  if (Application::pThis != nullptr) {
    Application::pThis->Trace(line);
    return;
  }
  std::cerr << line << std::endl;
}

void Report(Error* error) {
  if (Application::pThis != nullptr) {
    Application::pThis->OnError(error);
    return;
  }
  std::cerr << error->message << std::endl;
  delete error;
}

}  // namespace Kolvane

int main(int argc, char** argv) {
  try {
    Kolvane::Tracer("main").print("starting app...");
    Application application;
    application.Open(argc, argv);
  } catch (Error* error) {
    // Only the application's own construction can get here (its locks).
    std::cerr << error->message << std::endl;
    delete error;
  }
  return 1;
}
