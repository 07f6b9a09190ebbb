#pragma once

#include <string>
#include <vector>

// Runs a program to its end for a test: its standard output and error
// collected apart, its standard input empty, the whole run bounded (the
// program is killed past the bound, and `status` is then -1). One thread at
// a time.
class Subprocess {
 public:
  struct Result {
    int status = -1;  // the exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
  };
  static Result Run(const std::vector<std::string>& argv, int timeoutMs = 30000);
};
