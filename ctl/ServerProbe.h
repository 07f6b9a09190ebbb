#pragma once

#include <string>

// Whether the accounting server accepts TCP connections where the agent
// would connect: the same resolution as the agent's (IPv4; an address that
// starts with a digit is taken as it is), each address tried in turn within
// one time limit. Only the connection is made: nothing is sent, so the
// server sees no message and accounts nothing. Any thread.
class ServerProbe {
 public:
  struct Result {
    bool reachable = false;
    // The address that accepted, or the last one tried ("10.0.0.5:7000").
    std::string address;
    // Why not reachable ("connect: Connection refused", "time-out after 5 s").
    std::string error;
    long milliseconds = 0;
  };

  static Result Probe(const std::string& host, const std::string& port, int timeoutMs);
};
