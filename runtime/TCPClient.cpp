/*
 * Connects a TCP socket to the first address of a host that accepts in time. Open resolves the
 * host, then gives each distinct address a new socket and passes it to ConnectWithin. A failed
 * address goes to Fail and the loop moves on, so one bad address does not end the attempt. Failed
 * resolution, or running out of addresses, leaves through the catch block, which closes the socket
 * and frees the address list.
 */
#include "TCPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Error.h"
#include "ErrorAI.h"
#include "Hooks.h"

namespace {

// With "multi on" in /etc/host.conf, a name listed for both 127.0.0.1 and ::1
// comes back from an IPv4-only lookup as 127.0.0.1 twice; trying it again
// only repeats the first failure.
bool SeenBefore(const struct addrinfo* first, const struct addrinfo* address) {
  // The scan stops at `address` itself, so only earlier entries are compared and the first entry
  // is never a repeat.
  for (const struct addrinfo* a = first; a != address; a = a->ai_next)
    if (a->ai_addrlen == address->ai_addrlen &&
        memcmp(a->ai_addr, address->ai_addr, a->ai_addrlen) == 0)
      return true;
  return false;
}

// connect() within `milliseconds`: 0, or -1 with errno set (ETIMEDOUT when the
// time ran out). The descriptor is blocking again afterwards.
int ConnectWithin(int fd, const struct sockaddr* address, socklen_t length,
                  unsigned long milliseconds) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode makes connect return at once with EINPROGRESS, leaving the wait to poll,
  // which can be bounded.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int result = connect(fd, address, length);
  if (result != 0 && errno == EINPROGRESS) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a wait resumed after EINTR gets only the rest: with 10000 ms
    // and a signal after 4000, the next poll gets 6000.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      struct pollfd one = {fd, POLLOUT, 0};
      // Time used up counts as poll's own timeout result, 0; a negative timeout would make poll
      // wait without limit.
      const int ready = left <= 0 ? 0 : poll(&one, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) errno = ETIMEDOUT;
      if (ready <= 0) return -1;
      int failure = 0;
      socklen_t size = sizeof failure;
      // Writable only means the attempt has ended. SO_ERROR tells how, and its code goes into
      // errno as if connect itself had returned it.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
      if (failure != 0) {
        errno = failure;
        return -1;
      }
      result = 0;
      break;
    }
  }
  if (result != 0) return -1;
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

}  // namespace

void TCPClient::Fail(Error* error) {
  // The vector's unique_ptr takes ownership of the Error.
  if (failures != nullptr)
    failures->emplace_back(error);
  else
    Kolvane::Report(error);
}

void TCPClient::Open(std::string& host, std::string& port) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address is taken as it is: no name service is asked about it.
  if (!host.empty() && host[0] >= '0' && host[0] <= '9') hints.ai_flags = AI_NUMERICHOST;

  struct addrinfo* addresses = nullptr;
  try {
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (result != 0) {
      // Null tells the catch block that there is no list to free.
      addresses = nullptr;
      throw new ErrorAI(result, "getaddrinfo", "Socket::Open");
    }
    bool connected = false;
    for (struct addrinfo* a = addresses; a != nullptr && !connected; a = a->ai_next) {
      if (SeenBefore(addresses, a)) continue;
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        Fail(new Error(1, "socket", "Socket::Open"));
        fd = -1;
        continue;
      }
      if (ConnectWithin(fd, a->ai_addr, a->ai_addrlen, connectTimeout) == 0) {
        connected = true;
      } else {
        // The Error is made before Close, whose own calls could change errno.
        Fail(new Error(1, "connect", "Socket::Open"));
        Close();
      }
    }
    if (!connected)
      throw new Error(
          "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores "
          "neste log.");
  } catch (...) {
    Close();
    if (addresses != nullptr) freeaddrinfo(addresses);
    throw;
  }
  freeaddrinfo(addresses);
}
