// kvnotifier [port]: shows the print-status messages it receives on a TCP
// port (7001 unless given) as desktop notifications, until it is killed.
#include <libnotify/notify.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Application.h"
#include "Error.h"
#include "Hooks.h"
#include "NotificationServer.h"

namespace Kolvane {

// One write per line, so that the two threads' lines never interleave.
void Log(const char* line) { std::cerr << (std::string(line) + '\n') << std::flush; }

// The notifier makes no Application object; its OnError needs none.
void Report(Error* error) { Application::OnError(error); }

}  // namespace Kolvane

int main(int argc, char** argv) {
  // An option is never a port: "--help" read as port 0 would listen where
  // no agent can find it, for ever.
  const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::cout << "Usage: kvnotifier [port]" << std::flush;
    return help ? 0 : 1;
  }
  // The port's leading digits; anything else gives 0, and the system then
  // chooses the port.
  const int port = argc == 2 ? static_cast<int>(std::strtol(argv[1], nullptr, 10))
                             : NotificationServer::kDefaultPort;

  notify_init("KolvaneNotifier");
  try {
    // Lives until the process is killed: Serve never returns, and the
    // listener thread uses the server's stream all along.
    NotificationServer server(port);
    server.Start();
    server.Serve();
  } catch (Error* error) {
    Application::OnError(error);
  }
  return 1;
}
