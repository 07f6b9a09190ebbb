#include "Application.h"

#include <iostream>
#include <string>

#include "Error.h"

Application* Application::pThis = nullptr;

Application::Application() { pThis = this; }

void Application::OnError(Error* error) {
  // One write per report, so that reports and trace lines from another
  // thread do not interleave within a line.
  std::cerr << (error->message + '\n') << std::flush;
  delete error;
}
