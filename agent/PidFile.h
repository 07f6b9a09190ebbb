#pragma once

#include <sys/types.h>

#include <string>

// The lock that lets only one agent run at a time, and the pid file that
// tells others which process it is.
//
// The lock is a BSD lock (flock) on a file of its own, in a directory that
// only root may enter (made mode 0700 if missing, its mode mended if
// looser): no other user can open the file, so none can hold a lock on it
// and keep an agent from starting, and no service manager removes it when a
// start fails (it knows only the pid file). The lock belongs to the open
// file description: a child made by fork shares it and keeps it after the
// parent has exited, and it goes away by itself when the last holder ends;
// a file left by a dead agent is therefore simply taken over. While
// locked, the lock file holds the decimal pid of the agent and a line feed,
// mode 0600.
//
// The pid file is for information only (service managers, kolvanectl): the
// same text, mode 0644, replaced whole by a rename so that a reader never
// finds it half-written. Removing it changes nothing for the lock.
//
// The descriptor is close-on-exec and stays open for the life of the
// object. Used by one thread.
class PidFile {
 public:
  static constexpr int kLockMode = 0600;
  static constexpr int kDirectoryMode = 0700;
  static constexpr int kFileMode = 0644;

  PidFile() = default;
  // Closes the descriptor, which releases the lock unless a forked child
  // still holds the same open file.
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Opens (creating if missing, with its root-only directory) `lockPath` and
  // tries the exclusive lock without waiting; `pidPath` is where Write
  // publishes the pid. Returns false when another process holds the lock
  // (see Holder). Throws a system-call Error for "mkdir", "lstat", "open" or
  // "flock" from "PidFile::Lock", and a plain Error when the directory is
  // not a directory of this user's own (a link, another owner).
  bool Lock(const char* lockPath, const char* pidPath);
  // Writes `pid` and a line feed into the lock file and publishes it at the
  // pid file's path. Only while locked. Throws a system-call Error for
  // "write" or "rename" from "PidFile::Write".
  void Write(pid_t pid);
  // After a refused Lock: the pid the lock file names ("" when it names
  // none, as while its holder has not written it yet).
  const std::string& Holder() const { return holder; }

 private:
  int fd = -1;
  std::string pidPath;
  std::string holder;
};
