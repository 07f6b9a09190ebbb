#pragma once

// Helpers shared by the socket tests: connected descriptor pairs, the test's
// side of a conversation (always bounded in time, so a fault fails a test
// instead of hanging it), and the text of collected trace lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TestHooks.h"

namespace sockettest {

// Bound on every wait for something that must happen.
constexpr int kWaitMs = 5000;

// Bounds every receive on `fd` (the test's own descriptors only).
inline void LimitReceive(int fd, int milliseconds) {
  struct timeval limit;
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit)) << strerror(errno);
}

// A connected AF_UNIX stream pair: enough for anything that is only framing.
inline std::pair<int, int> UnixPair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)) << strerror(errno);
  return {ends[0], ends[1]};
}

inline struct sockaddr_in Address(const char* address, int port) {
  struct sockaddr_in where;
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(1, inet_pton(AF_INET, address, &where.sin_addr)) << address;
  return where;
}

// Connects a new TCP socket to `address`:`port`. Returns the descriptor, or
// -errno of the failed connect.
inline int ConnectTo(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  struct sockaddr_in where = Address(address, port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  LimitReceive(fd, kWaitMs);
  return fd;
}

// The local port of a bound socket.
inline int PortOf(int fd) {
  struct sockaddr_in local;
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

// A connected TCP pair on 127.0.0.1: `first` is the accepted end (what a
// server adopts), `second` the connecting peer, whose receives are bounded.
inline std::pair<int, int> TcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in any = Address("127.0.0.1", 0);
  EXPECT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&any), sizeof any));
  EXPECT_EQ(0, listen(listener, 1));
  const int peer = ConnectTo("127.0.0.1", PortOf(listener));
  EXPECT_GE(peer, 0) << strerror(-peer);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0) << strerror(errno);
  close(listener);
  return {accepted, peer};
}

inline void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "test peer cannot send: " << strerror(errno);
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

// Waits (bounded) until `fd` has something to read or has ended; false if
// nothing happened in time.
inline bool WaitReadable(int fd, int milliseconds = kWaitMs) {
  struct pollfd one = {fd, POLLIN, 0};
  return poll(&one, 1, milliseconds) == 1;
}

// Everything `fd` receives until its peer ends the stream. A peer that goes
// quiet without ending fails the test (bounded by kWaitMs per receive).
inline std::string ReceiveToEnd(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    if (!WaitReadable(fd)) {
      ADD_FAILURE() << "the stream did not end; received so far: " << bytes;
      return bytes;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      ADD_FAILURE() << "test peer cannot receive: " << strerror(errno);
      return bytes;
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

// Exactly `count` bytes (fewer if the stream ends or the time runs out).
inline std::string ReceiveExactly(int fd, size_t count) {
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < count) {
    if (!WaitReadable(fd)) break;
    const size_t want = std::min(sizeof chunk, count - bytes.size());
    const ssize_t n = recv(fd, chunk, want, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

// True when the peer of `fd` has closed: a bounded wait, then a receive of 0.
// Bytes still in flight before the end are skipped.
inline bool SeesEndOfStream(int fd) {
  char chunk[256];
  for (;;) {
    if (!WaitReadable(fd)) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

inline bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Trace lines look like "kolvane:<tid>:[dd/mm HH:MM:SS]:<channel>:<text>";
// the tests care for "<channel>:<text>". Takes (and so forgets) every line
// collected so far.
inline std::vector<std::string> TakeTraces() {
  std::vector<std::string> texts;
  for (const std::string& line : testhooks::TakeTraceLines()) {
    const size_t stamp = line.find("]:");
    texts.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
  }
  return texts;
}

// As TakeTraces, only the lines of `channel`, with the channel name kept.
inline std::vector<std::string> TakeTraces(const std::string& channel) {
  std::vector<std::string> kept;
  for (std::string& text : TakeTraces())
    if (text.compare(0, channel.size() + 1, channel + ":") == 0) kept.push_back(std::move(text));
  return kept;
}

}  // namespace sockettest
