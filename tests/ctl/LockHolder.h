#pragma once

#include <sys/types.h>

#include <string>

// A stand-in for the running agent: a child process that takes an exclusive
// flock on `path` (creating it), writes "<pid>\n" into it as the agent does,
// and holds the lock until the holder is destroyed (or Release).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the child; its lock goes with it, the file stays.
  void Release();

 private:
  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives while this pipe end is open
};
