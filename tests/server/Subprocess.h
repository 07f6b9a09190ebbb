#pragma once

#include <sys/types.h>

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

  // Starts `argv` with its standard error collected; the destructor kills
  // and reaps it. Throws std::runtime_error when it cannot start.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Waits at most `timeoutMs` until its standard error holds `text`.
  bool WaitForError(const std::string& text, int timeoutMs = 20000);
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
};
