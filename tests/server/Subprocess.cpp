/*
 * Runs child programs through fork and execv with their output on pipes, in two ways. Run sees a
 * program through: it reads both pipes until they end or the time is up, then reaps the child. An
 * object keeps a program running in the background instead: the constructor starts it,
 * WaitForError reads its standard error into err_ as needed, and the destructor kills and reaps
 * it.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

Subprocess::Result Subprocess::Run(const std::vector<std::string>& argv, int timeoutMs) {
  Result result;
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  // execv wants pointers to non-const characters, hence the copy of `argv`. The list is built
  // before the fork, as allocating in the child of a threaded process can deadlock.
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The kernel kills the child when the thread that forked it ends, so an aborted test leaves no
    // program behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end open, read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = pid > 0 ? 2 : 0;
  bool late = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // Both pipes are drained in turn, or a child blocked on a full one could never finish.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (struct pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  if (pid < 0) return result;
  if (late) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed or ended by a signal keeps -1. A failed execv shows as 127.
  if (!late && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err[1]);
  errFd_ = err[0];
  if (pid_ < 0) throw std::runtime_error("fork");
}

Subprocess::~Subprocess() {
  if (errFd_ >= 0) close(errFd_);
  if (pid_ <= 0) return;
  // The pid stays taken until waitpid, so this cannot hit another process even if the child has
  // already ended.
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Subprocess::WaitForError(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches everything read so far, so a match may span two reads or come from an earlier call.
  while (err_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd wait = {errFd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(errFd_, buffer, sizeof buffer);
    if (got <= 0) return false;  // it ended
    err_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}
