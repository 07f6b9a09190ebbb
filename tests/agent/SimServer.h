#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "TempDir.h"

// The simulated accounting server (kvsimserver) as a child process of the
// test, on a fixed loopback port of the test's private network. Everything
// it receives is recorded, byte for byte, in a file the test reads.
class SimServer {
 public:
  // Starts kvsimserver on `port` with the extra options `args` (its fault
  // script) and returns once it listens. Throws std::runtime_error if it
  // does not come up.
  explicit SimServer(int port = 7000, const std::vector<std::string>& args = {});
  // Kills the server.
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Everything received so far.
  std::string Record() const;
  // Waits, at most `milliseconds`, until the record contains `text`.
  bool WaitForRecord(const std::string& text, int milliseconds = 10000) const;
  // Stops the server at once (a server that has gone away).
  void Kill();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};
