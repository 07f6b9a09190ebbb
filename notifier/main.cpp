#include <libnotify/notify.h>

#include <iostream>

#include "Error.h"
#include "Hooks.h"
#include "Tracer.h"

namespace Kolvane {

void Log(const char* line) { std::cerr << line << std::endl; }

void Report(Error* error) {
  std::cerr << error->message << std::endl;
  delete error;
}

}  // namespace Kolvane

int main() {
  notify_init("KolvaneNotifier");
  Kolvane::Tracer("main").print("processing requests!");
  return 0;
}
