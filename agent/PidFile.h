#pragma once

#include <sys/types.h>

#include <string>

// The agent's pid file, and the lock that lets only one agent run at a time.
// The lock is a BSD lock (flock) on the open file: it belongs to the open
// file description, so a child made by fork shares it and keeps it after
// the parent has exited, and it goes away by itself when the last holder
// ends; a file left by a dead agent is therefore simply taken over. Anyone
// may test it the same way (an exclusive, non-blocking flock). While
// locked, the file holds the decimal pid of the agent and a line feed,
// mode 0644.
//
// The descriptor is close-on-exec and stays open for the life of the
// object. Used by one thread.
class PidFile {
 public:
  static constexpr int kFileMode = 0644;

  PidFile() = default;
  // Closes the descriptor, which releases the lock unless a forked child
  // still holds the same open file.
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Opens (creating if missing) `path` and tries the exclusive lock without
  // waiting. Returns false when another process holds it (see Holder).
  // Throws a system-call Error for "open" or "flock" from "PidFile::Lock".
  bool Lock(const char* path);
  // Replaces the content with `pid` and a line feed. Only while locked.
  // Throws a system-call Error for "write" from "PidFile::Write".
  void Write(pid_t pid);
  // After a refused Lock: the pid the file names ("" when it names none,
  // as while its holder has not written it yet).
  const std::string& Holder() const { return holder; }

 private:
  int fd = -1;
  std::string holder;
};
