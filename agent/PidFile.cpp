#include "PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Error.h"

namespace {

// The lock's directory, root's alone. An existing one is used only when it is
// a real directory of this user's: a link or a directory someone else made
// could hand the lock file to them.
void MakePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), PidFile::kDirectoryMode) != 0 && errno != EEXIST)
    throw new Error(1, "mkdir", "PidFile::Lock");
  struct stat status;
  if (lstat(dir.c_str(), &status) != 0) throw new Error(1, "lstat", "PidFile::Lock");
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
    throw new Error((dir + " não é um diretório do administrador; o agente não o usa.").c_str());
  if ((status.st_mode & 07777) != PidFile::kDirectoryMode)
    chmod(dir.c_str(), PidFile::kDirectoryMode);
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PidFile::~PidFile() {
  if (fd >= 0) close(fd);
}

bool PidFile::Lock(const char* lockPath, const char* publishedPath) {
  if (fd >= 0) close(fd);
  fd = -1;
  holder.clear();
  pidPath = publishedPath;
  MakePrivateDirectory(Directory(lockPath));
  // Opening never truncates: the file of a running agent must keep its pid
  // for whoever is refused.
  fd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockMode);
  if (fd < 0) throw new Error(1, "open", "PidFile::Lock");
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    fchmod(fd, kLockMode);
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
  // The published copy is made whole beside it and renamed over the old one.
  const std::string temporary = pidPath + ".new";
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       kFileMode);
  if (out < 0) throw new Error(1, "write", "PidFile::Write");
  // The creating call's mode went through the umask of whoever started the
  // agent; the file must stay readable to anyone who checks it.
  fchmod(out, kFileMode);
  if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Error* error = new Error(1, "write", "PidFile::Write");
    close(out);
    unlink(temporary.c_str());
    throw error;
  }
  close(out);
  if (rename(temporary.c_str(), pidPath.c_str()) != 0) {
    Error* error = new Error(1, "rename", "PidFile::Write");
    unlink(temporary.c_str());
    throw error;
  }
}
