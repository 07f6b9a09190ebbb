#include "AgentStandIn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

AgentStandIn::AgentStandIn(const std::string& path) {
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only the two pipe ends: a socket of the test must close when the test
    // closes it.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1] && fd != hold[0]) close(fd);
    if (prctl(PR_SET_NAME, "kolvaneclient", 0, 0, 0) != 0) _exit(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string text = std::to_string(getpid()) + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) < 0) _exit(1);
    close(fd);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  char byte;
  const bool written = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!written) {
    Release();
    throw std::runtime_error("the agent's stand-in could not write " + path);
  }
}

AgentStandIn::~AgentStandIn() { Release(); }

void AgentStandIn::Release() {
  if (hold_ >= 0) close(hold_);
  hold_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}
