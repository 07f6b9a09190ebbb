#pragma once

#include <sys/types.h>

#include <string>

// A real kolvaneserver process in the test's private network, listening on
// 127.0.0.1:7003, its configuration, database and events log in `dir`.
// Killed (SIGKILL) by the destructor if still running. Test thread only.
class ServerProcess {
 public:
  // Writes `dir`/server.conf: the fixed lines above, then `extra` lines.
  ServerProcess(const std::string& dir, const std::string& extra = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  static constexpr int kPort = 7003;

  // Starts it and waits (10 s at most) for its readiness line. Returns false
  // when it did not come.
  bool Start();
  // Sends `signal` and waits (10 s at most) for the end. Returns the exit
  // status, or 128 + the signal that ended it, or -1 on a time-out.
  int Stop(int signal);
  pid_t pid() const { return pid_; }
  std::string database() const { return dir_ + "/accounting.db"; }
  std::string log() const { return dir_ + "/events.log"; }
  // The process's resident memory, in KiB (VmRSS), or -1.
  long ResidentKiB() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};
