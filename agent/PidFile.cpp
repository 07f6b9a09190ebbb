#include "PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Error.h"

PidFile::~PidFile() {
  if (fd >= 0) close(fd);
}

bool PidFile::Lock(const char* path) {
  if (fd >= 0) close(fd);
  holder.clear();
  // Opening never truncates: the file of a running agent must keep its pid
  // for whoever is refused.
  fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) throw new Error(1, "open", "PidFile::Lock");
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    // The creating call's mode went through the umask of whoever started
    // the agent; the file must stay readable to anyone who checks it.
    fchmod(fd, kFileMode);
    return true;
  }
  if (errno != EWOULDBLOCK) {
    Error* error = new Error(1, "flock", "PidFile::Lock");
    close(fd);
    fd = -1;
    throw error;
  }
  char text[32];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  fd = -1;
  if (n > 0) {
    text[n] = '\0';
    const long pid = strtol(text, nullptr, 10);
    if (pid > 0) holder = std::to_string(pid);
  }
  return false;
}

void PidFile::Write(pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  // Written over the old content, then cut to length, so a reader never
  // finds the file empty in between.
  if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    throw new Error(1, "write", "PidFile::Write");
}
