#include "NotifyUser.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "Error.h"
#include "Hooks.h"
#include "Socket.h"
#include "TCPClient.h"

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

// Sends the whole buffer before `deadline`. Throws "send" from
// "Socket::Save" on failure or when the time runs out (ETIMEDOUT).
void Send(Socket& socket, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < socket.buffer.size()) {
    // MSG_DONTWAIT: a notifier that stops reading must not block the send
    // past the deadline.
    const ssize_t n = send(socket.fd, socket.buffer.data() + sent, socket.buffer.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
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
    // A notifier whose accept queue is full would have the connection
    // request retried by the kernel for minutes.
    TCPClient client;
    client.connectTimeout = kNotifyLimitMs;
    std::string host = "localhost";
    std::string port = "7001";
    client.Open(host, port);
    client.Add("Status de impressão");
    client.Add(message);
    client.Add("printer-error");
    client.End();
    Send(client, deadline);
  } catch (Error* error) {
    Kolvane::Report(error);
  }
}
