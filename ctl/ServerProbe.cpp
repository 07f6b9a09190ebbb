/*
 * Tests whether a host and port accept a TCP connection, with one time limit shared by all
 * attempts. Probe resolves the host to IPv4 addresses and passes them in turn to TryConnect with
 * the time that is left, stopping at the first success. An attempt is non-blocking and waits in
 * poll; an empty error text means that it succeeded. Descriptor and AddressList release the socket
 * and the address list on every return.
 */
#include "ServerProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Descriptor.h"
#include "ErrorAI.h"
#include "Failure.h"

namespace {

using kvctl::Descriptor;

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct AddressList {
  ~AddressList() {
    if (list != nullptr) freeaddrinfo(list);
  }
  struct addrinfo* list = nullptr;
};

std::string AddressText(const struct addrinfo* address) {
  // The cast holds because Probe asks the resolver for AF_INET only.
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(address->ai_addr);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// One connection attempt within `remainingMs`. Returns an empty text on
// success, else why it failed.
std::string TryConnect(const struct addrinfo* address, int remainingMs) {
  Descriptor socket(::socket(address->ai_family,
                             address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address->ai_protocol));
  if (socket.fd < 0) return kvctl::ErrnoText("socket", "ServerProbe::Probe");
  if (connect(socket.fd, address->ai_addr, address->ai_addrlen) == 0) return "";
  // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when the
  // attempt ends, whether it succeeded or failed.
  if (errno != EINPROGRESS) return kvctl::ErrnoText("connect", "ServerProbe::Probe");
  struct pollfd wait = {socket.fd, POLLOUT, 0};
  int ready;
  // Retry on EINTR: a signal must not cut the wait short. A retry waits only
  // what is left of the limit (never a negative time: that waits for ever).
  const Clock::time_point start = Clock::now();
  for (;;) {
    const long left = remainingMs - MillisecondsSince(start);
    ready = poll(&wait, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return kvctl::ErrnoText("poll", "ServerProbe::Probe");
  if (ready == 0) return "no answer in time";
  // Being writable does not prove a connection, so the outcome is fetched from SO_ERROR.
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
    return kvctl::ErrnoText("getsockopt", "ServerProbe::Probe");
  if (failure != 0) {
    // The error arrived in a variable, while ErrnoText takes it from errno.
    errno = failure;
    return kvctl::ErrnoText("connect", "ServerProbe::Probe");
  }
  return "";
}

std::string NoAnswer(int timeoutMs) {
  char text[64];
  snprintf(text, sizeof text, "no answer within %.1f s", timeoutMs / 1000.0);
  return text;
}

}  // namespace

ServerProbe::Result ServerProbe::Probe(const std::string& host, const std::string& port,
                                       int timeoutMs) {
  Result result;
  const Clock::time_point start = Clock::now();
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With this flag the host is only parsed as an address and never looked up, so a name that
  // starts with a digit fails to resolve.
  if (!host.empty() && host[0] >= '0' && host[0] <= '9') hints.ai_flags = AI_NUMERICHOST;

  AddressList addresses;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses.list);
  if (resolved != 0) {
    // On failure getaddrinfo promises nothing about the list, and the destructor would free
    // whatever stood there.
    addresses.list = nullptr;
    result.address = host + ":" + port;
    result.error = kvctl::TakeText(new ErrorAI(resolved, "getaddrinfo", "ServerProbe::Probe"));
    result.milliseconds = MillisecondsSince(start);
    return result;
  }
  for (const struct addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    // Time spent on resolving and on earlier addresses counts: with a limit of 5000 and 3200 ms
    // gone, this address gets 1800.
    const int remaining = timeoutMs - static_cast<int>(MillisecondsSince(start));
    if (remaining <= 0) {
      result.error = NoAnswer(timeoutMs);
      break;
    }
    result.address = AddressText(a);
    result.error = TryConnect(a, remaining);
    // TryConnect knows only its own share of the time, so its text is swapped for one that names
    // the whole limit. The literal must stay equal to the one returned there.
    if (result.error == "no answer in time") result.error = NoAnswer(timeoutMs);
    if (result.error.empty()) {
      result.reachable = true;
      break;
    }
  }
  result.milliseconds = MillisecondsSince(start);
  return result;
}
