/*
 * Starts a program with fork and execve, gathers its output through pipes under a time limit, and
 * reaps it. The constructor does everything that allocates before fork, then hands the read ends
 * to `out` and `err`. Both grow only while a caller waits on them or drains them, so a child that
 * fills a pipe nobody reads will block. WaitExit is the one place that collects the exit status;
 * Running and the destructor go through it and share its `reaped` flag.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = dirs.find(':', start);
    // An empty entry means the current directory: PATH "/usr/bin::/bin" tries /usr/bin/x, ./x,
    // then /bin/x.
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::runtime_error("program not found: " + name);
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    // The comparison includes the "=", so an extra "DISPLAY2=a" does not displace an inherited
    // "DISPLAY=:0".
    for (const std::string& e : extra)
      if (e.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// The pointers refer into `texts`, which must stay alive and unchanged until execve; the closing
// null marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

OutputPipe::~OutputPipe() {
  if (fd != -1) close(fd);
}

bool OutputPipe::ReadSome(int timeoutMs) {
  if (fd == -1 || ended) return false;
  struct pollfd ready = {fd, POLLIN, 0};
  const int n = poll(&ready, 1, timeoutMs);
  // An interrupted call counts as progress, so WaitFor tries again with the time that is left.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  char chunk[4096];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    ended = true;
    return false;
  }
  collected.append(chunk, static_cast<size_t>(got));
  return true;
}

bool OutputPipe::WaitFor(const std::function<bool(const std::string&)>& done, int timeoutMs) {
  // Fixed once, so output arriving in small pieces cannot stretch the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(collected)) {
    const int left = MillisecondsLeft(deadline);
    // `done` is asked again because ReadSome may just have set `ended`, which WaitForEnd's
    // condition looks at.
    if (left == 0 || !ReadSome(left)) return done(collected);
  }
  return true;
}

bool OutputPipe::WaitForText(const std::string& needle, int timeoutMs, size_t from) {
  return WaitFor(
      [&](const std::string& text) {
        return text.size() >= from && text.find(needle, from) != std::string::npos;
      },
      timeoutMs);
}

bool OutputPipe::WaitForEnd(int timeoutMs) {
  WaitFor([this](const std::string&) { return ended; }, timeoutMs);
  return ended;
}

void OutputPipe::Drain() {
  while (ReadSome(0)) {
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  // Everything the child needs is made before fork: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::vector<std::string> arguments = argv;
  arguments[0] = FindProgram(argv[0]);
  std::vector<std::string> environment = MergedEnvironment(options.environment);
  std::vector<char*> argp = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  const pid_t parent = getpid();

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if ((options.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.captureStderr && pipe2(errPipe, O_CLOEXEC) != 0))
    throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    // Copies made by dup2 stay open across execve, while the O_CLOEXEC originals close.
    dup2(null, 0);
    dup2(options.captureStdout ? outPipe[1] : null, 1);
    dup2(options.captureStderr ? errPipe[1] : null, 2);
    if (options.descriptor3 == 3)
      fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave it close-on-exec
    else if (options.descriptor3 != -1)
      dup2(options.descriptor3, 3);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Saved now because the close calls below may overwrite errno.
  const int forkError = errno;
  close(null);
  // While the parent held a write end, reading would never reach end of file.
  if (outPipe[1] != -1) close(outPipe[1]);
  if (errPipe[1] != -1) close(errPipe[1]);
  out.fd = outPipe[0];
  err.fd = errPipe[0];
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(forkError));
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool ChildProcess::WaitExit(int timeoutMs, int* status) {
  if (!reaped) {
    if (pidfd != -1) {
      struct pollfd ended = {pidfd, POLLIN, 0};
      if (poll(&ended, 1, timeoutMs) <= 0) return false;
    }
    // With a pidfd, poll has already seen the process end, so waitpid does not block. The status
    // is kept because it can be collected only once; exit code 3 is stored as 768.
    if (waitpid(pid, &exitStatus, pidfd != -1 ? 0 : WNOHANG) != pid) return false;
    reaped = true;
  }
  if (status) *status = exitStatus;
  return true;
}

bool ChildProcess::Running() { return !WaitExit(0, nullptr); }

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid > 0 && !reaped) {
    kill(pid, SIGTERM);
    if (!WaitExit(5000, nullptr)) {
      kill(pid, SIGKILL);
      WaitExit(5000, nullptr);
    }
  }
  if (pidfd != -1) close(pidfd);
}
