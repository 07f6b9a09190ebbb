/*
 * Drives a blocking loopback TCP socket for tests, with poll bounding the waits for input.
 * Received bytes collect in one buffer, from which lines are cut, so a chunk holding several lines
 * serves several reads. The end of the stream is noticed only while receiving, and it is
 * remembered from then on.
 */
#include "Peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

Peer::Peer(int port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && from) {
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // The local port is left zero, so the kernel picks a free one and only the source address is
    // fixed.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

bool Peer::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

bool Peer::Receive(int timeoutMs) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  // A receive error, such as a reset, counts as closed just like an orderly end.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, n);
  return true;
}

std::string Peer::ReadLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the deadline and closed_ are looked at, so lines that arrived
    // ahead of the close are still returned.
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || closed_ || !Receive(static_cast<int>(left))) return "";
  }
}

std::string Peer::Ask(const std::string& bytes, int timeoutMs) {
  return Send(bytes) ? ReadLine(timeoutMs) : "";
}

bool Peer::WaitClosed(int timeoutMs) {
  size_t before = buffer_.size();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    Receive(static_cast<int>(left));
  }
  // Receive only appends, so an unchanged size means that nothing arrived during the wait.
  return buffer_.size() == before;
}
