/*
 * Plays the peer at the agent's port from forked children, which report to the test through pipes.
 * Each constructor forks the child and closes the parent's write ends, so that the child's exit
 * shows up as end of file to whoever reads its report. StrangerOnThePort listens only after the
 * fork, under another uid, and so must signal that it is ready; ScriptedAgent listens before the
 * fork and needs no signal. Both destructors kill and reap a child that has not been reaped yet.
 */
#include "HookPortPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int ListenOnHookPort() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Without this, bind can fail while connections of an earlier test linger in TIME_WAIT on the
  // same port.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

namespace {

// Reads up to a line feed, or the end, or 10 s of quiet.
std::string ReadRequest(int fd) {
  std::string request;
  char chunk[4096];
  struct pollfd wait = {fd, POLLIN, 0};
  // A request may come in pieces: "ab" then "c\n" gives "abc\n". The 10 s start anew with each
  // piece, and what came before a timeout or an early close is still returned.
  while ((request.empty() || request.back() != '\n') && poll(&wait, 1, 10000) > 0) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  return request;
}

}  // namespace

StrangerOnThePort::StrangerOnThePort() {
  int ready[2], heard[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(heard, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The group goes first, since a process that has given up uid 0 may no longer change its gid.
    // Binding comes after both, so that the socket belongs to uid 65534.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int listener = ListenOnHookPort();
    // The byte is sent once listen has succeeded: from then on the kernel queues a connection even
    // before accept4 runs.
    if (listener < 0 || write(ready[1], "r", 1) != 1) _exit(2);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    send(fd, "0\t1\tok\n", 7, MSG_NOSIGNAL);
    long total = 0;
    char chunk[4096];
    ssize_t n = 0;
    struct pollfd wait = {fd, POLLIN, 0};
    while (poll(&wait, 1, 10000) > 0 && (n = recv(fd, chunk, sizeof chunk, 0)) > 0) total += n;
    const std::string count = std::to_string(total);
    _exit(write(heard[1], count.data(), count.size()) < 0 ? 3 : 0);
  }
  close(ready[1]);
  close(heard[1]);
  heard_ = heard[0];
  char byte = 0;
  struct pollfd wait = {ready[0], POLLIN, 0};
  // If the child exits early, poll reports the hangup and read returns 0, so listening_ stays
  // false without waiting out the 10 s.
  listening_ = pid_ > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

StrangerOnThePort::~StrangerOnThePort() {
  // The guard matters: kill with pid -1 would signal every process the test may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (heard_ >= 0) close(heard_);
}

std::string StrangerOnThePort::Heard() {
  std::string text;
  char chunk[64];
  struct pollfd wait = {heard_, POLLIN, 0};
  while (poll(&wait, 1, 10000) > 0) {
    const ssize_t n = read(heard_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

const char* const ScriptedAgent::kClose = "<close>";
const char* const ScriptedAgent::kSilent = "<silent>";

ScriptedAgent::ScriptedAgent(const std::vector<std::string>& steps)
    : listener_(ListenOnHookPort()) {
  int heard[2];
  if (listener_ < 0 || pipe2(heard, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    for (const std::string& step : steps) {
      struct pollfd wait = {listener_, POLLIN, 0};
      if (poll(&wait, 1, 10000) <= 0) break;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // Each request, ended by a NUL, to the test.
      const std::string request = ReadRequest(fd);
      // The size plus one takes in the NUL that c_str() guarantees, so even an empty request
      // counts as one entry in Finish().
      if (write(heard[1], request.c_str(), request.size() + 1) < 0) _exit(1);
      if (step == kSilent) {
        // The other end's close makes the socket readable, which ends this wait.
        struct pollfd closed = {fd, POLLIN, 0};
        poll(&closed, 1, 10000);
      } else if (step != kClose) {
        send(fd, step.data(), step.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
    _exit(0);
  }
  close(heard[1]);
  heard_ = heard[0];
}

ScriptedAgent::~ScriptedAgent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (heard_ >= 0) close(heard_);
  if (listener_ >= 0) close(listener_);
}

std::vector<std::string> ScriptedAgent::Finish() {
  if (pid_ <= 0) return requests_;
  std::string all;
  char chunk[4096];
  ssize_t n = 0;
  // Until the child ends (it always does, at the latest after 10 s idle).
  while ((n = read(heard_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  waitpid(pid_, nullptr, 0);
  // A second Finish() now returns the stored requests, and the destructor leaves the reaped pid
  // alone.
  pid_ = -1;
  // "a\n", NUL, "b\n", NUL becomes two requests, "a\n" and "b\n"; bytes after the last NUL are
  // dropped.
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    requests_.push_back(all.substr(start, end - start));
  return requests_;
}

// The parent keeps its own copy of the listener, so this works after the child has gone. Before
// Finish() it may also see a connection that the child is about to take.
bool ScriptedAgent::Pending() const {
  struct pollfd wait = {listener_, POLLIN, 0};
  return listener_ >= 0 && poll(&wait, 1, 0) == 1;
}
