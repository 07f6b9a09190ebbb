/*
 * Wraps one blocking IPv4 socket in fd, where -1 means no connection; Connect drops any earlier
 * one first, and Close and Reset go back to -1, so a Peer can be reused.
 */
#include "Peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

Peer::~Peer() { Close(); }

bool Peer::Connect(int port) {
  Close();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
    // The close inside Close may change errno, so the reason connect failed is carried across it.
    const int saved = errno;
    Close();
    errno = saved;
    return false;
  }
  return true;
}

bool Peer::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the offset; MSG_NOSIGNAL turns a broken
    // connection into false instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Only the sending half ends, so ClosedByOtherSide can still receive.
void Peer::EndStream() { shutdown(fd, SHUT_WR); }

void Peer::Close() {
  if (fd != -1) close(fd);
  fd = -1;
}

void Peer::Reset() {
  // A zero linger time turns close into a reset.
  struct linger abort = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

bool Peer::ClosedByOtherSide(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so EINTR doesn't extend the wait: interrupted after 300 of 1000 ms, poll gets
  // about 700.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd ready = {fd, POLLIN, 0};
    // A negative timeout would make poll wait forever; 0 checks once.
    const int n = poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char byte;
    const ssize_t got = recv(fd, &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // An end of stream is a close; so is a reset (the notifier closed with
    // bytes of ours still unread). Any byte is an answer the protocol lacks.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}
