// kvsimserver: a simulated accounting server for tests and demonstrations.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SimOptions.h"
#include "SimServer.h"

int main(int argc, char** argv) {
  kvsim::SimOptions options;
  std::string error;
  switch (options.Parse(argc, argv, error)) {
    case kvsim::SimOptions::Outcome::kHelp:
      fputs(kvsim::kUsage, stdout);
      return 0;
    case kvsim::SimOptions::Outcome::kError:
      fprintf(stderr, "kvsimserver: %s\nTry 'kvsimserver --help'.\n", error.c_str());
      return 2;
    case kvsim::SimOptions::Outcome::kRun:
      break;
  }

  // Records and the readiness line may go to a pipe whose reader has left (a
  // script that read only the readiness line); the server must go on serving
  // its connections. Sends to peers use MSG_NOSIGNAL on their own.
  signal(SIGPIPE, SIG_IGN);

  // Never destroyed: detached connection threads use it until the process ends.
  kvsim::SimServer* server = new kvsim::SimServer(options);
  if (!server->Open(error)) {
    fprintf(stderr, "kvsimserver: %s\n", error.c_str());
    delete server;
    return 1;
  }
  if (options.ready) {
    // Written straight to the descriptor, so it comes before any record.
    dprintf(STDOUT_FILENO, "kvsimserver: listening on %s:%d\n", options.address.c_str(),
            server->Port());
  }
  if (!server->Run(error)) {
    fprintf(stderr, "kvsimserver: %s\n", error.c_str());
    _exit(1);  // at once: connection threads may still be using the server
  }
  return 0;
}
