#include "AgentStandIn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// A socket listening on all IPv4 addresses at `port`, or -1.
int ListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

AgentStandIn::AgentStandIn(const std::string& path, int hookPort) {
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
    if (hookPort != 0 && ListenOn(hookPort) < 0) _exit(1);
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
