#include "Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Error.h"
#include "Tracer.h"

namespace {

// A socket's trace line is diagnostic only: when it cannot be made (no local
// time), the descriptor must still be adopted or released, so the failure is
// dropped here instead of leaving a constructor or Close half done.
template <typename Print>
void quietly(Print print) {
  try {
    print(Kolvane::Tracer("Socket"));
  } catch (Error* error) {
    delete error;
  }
}

}  // namespace

Socket::Socket(int fd) : fd(fd) { quietly([fd](Kolvane::Tracer t) { t.print("attach: %d", fd); }); }

Socket::Socket() { quietly([](Kolvane::Tracer t) { t.print("create"); }); }

Socket::~Socket() {
  quietly([](Kolvane::Tracer t) { t.print("destroy"); });
  Close();
}

void Socket::Add(const char* field) {
  if (hasField) buffer += separator;
  buffer += field;
  hasField = true;
}

bool Socket::Save() {
  size_t sent = 0;
  do {
    // MSG_NOSIGNAL: a peer that has gone is an ordinary failure, not SIGPIPE.
    ssize_t n = send(fd, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      Error* error = new Error(1, "send", "Socket::Save");
      Close();
      throw error;
    }
    sent += static_cast<size_t>(n);
  } while (sent < buffer.size());
  return true;
}

bool Socket::Read() {
  char chunk[2048];
  ssize_t n;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // Bytes already there are taken at once (a request is usually in by the
    // time its connection is served); only an empty socket is waited on,
    // within the deadline.
    n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      AwaitBytes();
      n = recv(fd, chunk, sizeof chunk, 0);
    }
  } else {
    n = recv(fd, chunk, sizeof chunk, 0);
  }
  if (n < 0) {
    Error* error = new Error(1, "recv", "Socket::Read");
    Close();
    throw error;
  }
  if (n == 0) {
    readable = false;
    return false;
  }
  buffer.append(chunk, static_cast<size_t>(n));
  readable = readAgain;
  return true;
}

void Socket::AwaitBytes() {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60000));
    struct pollfd ready = {fd, POLLIN, 0};
    const int n = poll(&ready, 1, wait);
    if (n > 0) return;  // bytes, an end of stream or an error: recv tells which
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && wait > 0) continue;  // not there yet: the deadline is rechecked
    if (n == 0) errno = ETIMEDOUT;     // the deadline passed with nothing waiting
    Error* error = new Error(1, n < 0 ? "poll" : "recv", "Socket::Read");
    Close();
    throw error;
  }
}

bool Socket::GetIdentifier(CString& field) {
  const int start = pos;
  std::string text;
  for (;;) {
    while (static_cast<size_t>(pos) < buffer.size()) {
      const char byte = buffer[static_cast<size_t>(pos)];
      ++pos;
      if (byte == separator || byte == terminator) {
        field = text;
        return true;
      }
      text += byte;
    }
    if (!readable || !Read()) break;
  }
  pos = start;
  return false;
}

void Socket::Close() {
  quietly([this](Kolvane::Tracer t) { t.print("closing: %d", fd); });
  Clear();
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

void Socket::SetReadTimeout(unsigned long milliseconds) {
  struct timeval limit;
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    throw new Error(1, "setsockopt(SO_RCVTIMEO)", "Socket::SetReadTimeout");
}
