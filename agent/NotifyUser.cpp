#include "NotifyUser.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "Error.h"
#include "ErrorAI.h"
#include "Hooks.h"
#include "Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` (0 once passed), for poll.
int Left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is writable or the deadline passes. Returns false when
// the time ran out (errno ETIMEDOUT), or on poll's own failure (its errno).
bool WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    struct pollfd ready = {fd, POLLOUT, 0};
    const int n = poll(&ready, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // A signal only shortens this wait; the deadline stays.
    if (errno != EINTR) return false;
  }
}

// Connects `socket` to one of the addresses of "localhost" port "7001"
// before `deadline`, as TCPClient::Open does without a limit: each failed
// address is reported ("connect" from "Socket::Open", ETIMEDOUT when its
// time ran out) and the next one tried. Throws as TCPClient::Open.
void Connect(Socket& socket, Clock::time_point deadline) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* addresses = nullptr;
  const int result = getaddrinfo("localhost", "7001", &hints, &addresses);
  if (result != 0) throw new ErrorAI(result, "getaddrinfo", "Socket::Open");
  bool connected = false;
  for (struct addrinfo* a = addresses; a != nullptr && !connected; a = a->ai_next) {
    // Non-blocking, so that a notifier whose accept queue is full (the
    // connection request is then dropped and retried by the kernel for
    // minutes) costs the hook no more than the deadline.
    socket.fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (socket.fd < 0) {
      Kolvane::Report(new Error(1, "socket", "Socket::Open"));
      socket.fd = -1;
      continue;
    }
    if (connect(socket.fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else if ((errno == EINPROGRESS || errno == EINTR) && WaitWritable(socket.fd, deadline)) {
      int failure = 0;
      socklen_t length = sizeof failure;
      if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
      connected = failure == 0;
      errno = failure;
    }
    if (!connected) {
      Kolvane::Report(new Error(1, "connect", "Socket::Open"));
      socket.Close();
    }
  }
  freeaddrinfo(addresses);
  if (!connected)
    throw new Error(
        "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste "
        "log.");
}

// Sends the whole buffer before `deadline`. Throws "send" from
// "Socket::Save" on failure or when the time runs out (ETIMEDOUT).
void Send(Socket& socket, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < socket.buffer.size()) {
    const ssize_t n =
        send(socket.fd, socket.buffer.data() + sent, socket.buffer.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if ((errno == EAGAIN || errno == EINTR) && WaitWritable(socket.fd, deadline)) continue;
    if (errno == EAGAIN) errno = ETIMEDOUT;
    Error* error = new Error(1, "send", "Socket::Save");
    socket.Close();
    throw error;
  }
}

}  // namespace

void notify_user(const char* message) {
  try {
    // The hook waits for this call: the desktop message gets a bounded
    // share of its time, however the notifier's port behaves.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kNotifyLimitMs);
    Socket client;
    Connect(client, deadline);
    client.Add("Status de impressão");
    client.Add(message);
    client.Add("printer-error");
    client.End();
    Send(client, deadline);
  } catch (Error* error) {
    Kolvane::Report(error);
  }
}
