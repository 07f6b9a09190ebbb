/*
 * Runs the server binary as a child process and ties its life to one object. The constructor only
 * writes the configuration; Start forks and waits for the readiness line on a pipe, and Stop
 * signals, waits and reaps. `pid_` links them: it stays set after a failed Start, so that Stop can
 * still fetch the exit status, and returns to -1 once the child is reaped.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "TempDir.h"

ServerProcess::ServerProcess(const std::string& dir, const std::string& extra) : dir_(dir) {
  WriteFile(dir + "/server.conf", "listen = 127.0.0.1\nport = " + std::to_string(kPort) +
                                      "\ndatabase = " + database() + "\nlog = " + log() + "\n" +
                                      extra);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

bool ServerProcess::Start() {
  int out[2];
  // Close-on-exec drops both pipe ends in the server; the dup2 copy on stdout does not inherit the
  // flag and survives.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::string conf = dir_ + "/server.conf";
    execl(KV_SERVER_BIN, "kolvaneserver", "--ready", "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  // While the parent held this end open, a child that died early would bring no end of file, and
  // the loop would sit out its 10 s.
  close(out[1]);
  // The readiness line is the latch: nothing else is written there.
  std::string line;
  struct pollfd p = {out[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    char chunk[256];
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, got);
  }
  close(out[0]);
  return line.find("kolvaneserver: listening on 127.0.0.1:") == 0;
}

int ServerProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  // A pidfd becomes readable when the process ends: a bounded wait without
  // polling waitpid.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Signal 0 delivers nothing, so Stop(0) just collects a process that ends by itself.
  kill(pid_, signal);
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int ready = poll(&p, 1, 10000);
    close(pidfd);
    // `pid_` is kept on a time-out, so the destructor can still kill the child.
    if (ready != 1) return -1;
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long ServerProcess::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}
