#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What a child process writes to one of its outputs, read through a pipe as
// the test waits for it. Every wait is bounded.
class OutputPipe {
 public:
  OutputPipe() = default;
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads until `done(text())` holds, the writers close the pipe, or
  // `timeoutMs` passes. Returns whether `done` holds.
  bool WaitFor(const std::function<bool(const std::string&)>& done, int timeoutMs);
  // WaitFor: `needle` occurs at or after byte `from` of the text.
  bool WaitForText(const std::string& needle, int timeoutMs, size_t from = 0);
  // Reads until the writers close the pipe, for at most `timeoutMs`.
  bool WaitForEnd(int timeoutMs);
  // Takes in what has arrived, without waiting.
  void Drain();

  // Everything read so far.
  const std::string& text() const { return collected; }

  int fd = -1;

 private:
  // One read if bytes are ready within `timeoutMs`; false at end or time-out.
  bool ReadSome(int timeoutMs);

  std::string collected;
  bool ended = false;
};

// A program run by a test: started with fork and exec, killed (SIGTERM, then
// SIGKILL) and reaped when the object goes. It also dies with the thread that
// started it, so no child outlives a crashed test. Used by one thread.
class ChildProcess {
 public:
  struct Options {
    // NAME=value entries that replace or extend this process's environment.
    std::vector<std::string> environment;
    bool captureStdout = false;  // otherwise /dev/null
    bool captureStderr = false;  // otherwise /dev/null
    // Given to the child as its descriptor 3 (-1: none).
    int descriptor3 = -1;
  };

  // argv[0] is looked up in PATH unless it holds a slash. Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the process has not ended yet.
  bool Running();
  // Waits at most `timeoutMs` for the process to end; true with its wait
  // status in `status` when it did.
  bool WaitExit(int timeoutMs, int* status);

  const pid_t& id() const { return pid; }

  OutputPipe out;
  OutputPipe err;

 private:
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  int exitStatus = 0;
};
