/*
 * Tells new damage from acknowledged damage by comparing a file's inode and size with a pair
 * stored earlier. Acknowledge stores the pair and Check reads it back; neither looks at the
 * records themselves.
 */
#include "DamagedAck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "Descriptor.h"
#include "Failure.h"

namespace {

// The acknowledgement's one line: "<inode> <size>\n".
bool ReadAck(const std::string& path, unsigned long long& inode, long long& size) {
  // False when the file is missing or either number does not parse. The outputs may be changed
  // even then, so the result must be tested before they are used.
  std::ifstream file(path);
  return static_cast<bool>(file >> inode >> size);
}

}  // namespace

DamagedAck::State DamagedAck::Check(const std::string& damaged, const std::string& ackPath) {
  State state;
  struct stat file;
  if (stat(damaged.c_str(), &file) != 0) {
    if (errno != ENOENT) state.error = damaged + ": " + kvctl::ErrnoText("stat", "DamagedAck");
    return state;
  }
  if (file.st_size == 0) return state;
  unsigned long long inode = 0;
  long long size = 0;
  // An acknowledgement that exists but cannot be read must not pass for a missing one, which would
  // report the whole file as new.
  if (access(ackPath.c_str(), F_OK) == 0 && access(ackPath.c_str(), R_OK) != 0) {
    state.error = ackPath + ": " + kvctl::ErrnoText("open", "DamagedAck");
    return state;
  }
  // With "812 300" stored, inode 812 at 450 bytes gives 150 new bytes, and inode 900 at 450 bytes
  // gives all 450.
  if (!ReadAck(ackPath, inode, size) || inode != static_cast<unsigned long long>(file.st_ino)) {
    state.newBytes = file.st_size;
  } else if (file.st_size > size) {
    state.newBytes = file.st_size - size;
  }
  return state;
}

std::string DamagedAck::Acknowledge(const std::string& damaged, const std::string& ackPath) {
  struct stat file;
  if (stat(damaged.c_str(), &file) != 0) {
    if (errno != ENOENT) return damaged + ": " + kvctl::ErrnoText("stat", "DamagedAck");
    // The old pair is removed because a later file could be given the same inode number and so
    // seem acknowledged. Having none to remove is success.
    if (unlink(ackPath.c_str()) != 0 && errno != ENOENT)
      return ackPath + ": " + kvctl::ErrnoText("unlink", "DamagedAck");
    return "";
  }
  const std::string line = std::to_string(static_cast<unsigned long long>(file.st_ino)) + " " +
                           std::to_string(static_cast<long long>(file.st_size)) + "\n";
  // In the same directory, so that the rename stays within one file system and replaces the old
  // file in one step.
  const std::string fresh = ackPath + ".new";
  {
    kvctl::Descriptor fd(
        open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.fd < 0) return fresh + ": " + kvctl::ErrnoText("open", "DamagedAck");
    // The mode asked for, whatever the umask; a short write of one small
    // line means a full disk.
    const char* failed = nullptr;
    // The data is synced before the rename, so the final name does not come to stand for contents
    // not yet on disk.
    if (fchmod(fd.fd, 0640) != 0)
      failed = "fchmod";
    else if (write(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      failed = "write";
    else if (fsync(fd.fd) != 0)
      failed = "fsync";
    if (failed != nullptr) {
      // The text is built before unlink, which may change errno.
      const std::string text = fresh + ": " + kvctl::ErrnoText(failed, "DamagedAck");
      unlink(fresh.c_str());
      return text;
    }
  }
  if (rename(fresh.c_str(), ackPath.c_str()) != 0)
    return ackPath + ": " + kvctl::ErrnoText("rename", "DamagedAck");
  return "";
}
