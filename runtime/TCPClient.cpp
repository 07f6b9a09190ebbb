#include "TCPClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "Error.h"
#include "ErrorAI.h"
#include "Hooks.h"

namespace {

// With "multi on" in /etc/host.conf, a name listed for both 127.0.0.1 and ::1
// comes back from an IPv4-only lookup as 127.0.0.1 twice; trying it again
// only repeats the first failure.
bool SeenBefore(const struct addrinfo* first, const struct addrinfo* address) {
  for (const struct addrinfo* a = first; a != address; a = a->ai_next)
    if (a->ai_addrlen == address->ai_addrlen &&
        memcmp(a->ai_addr, address->ai_addr, a->ai_addrlen) == 0)
      return true;
  return false;
}

}  // namespace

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
      addresses = nullptr;
      throw new ErrorAI(result, "getaddrinfo", "Socket::Open");
    }
    bool connected = false;
    for (struct addrinfo* a = addresses; a != nullptr && !connected; a = a->ai_next) {
      if (SeenBefore(addresses, a)) continue;
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        Kolvane::Report(new Error(1, "socket", "Socket::Open"));
        fd = -1;
        continue;
      }
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        connected = true;
      } else {
        Kolvane::Report(new Error(1, "connect", "Socket::Open"));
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
