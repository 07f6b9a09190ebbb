#include "ConnectionStream.h"

#include <sys/socket.h>

#include "Error.h"
#include "TCPServer.h"
#include "Tracer.h"

namespace kvlib {
namespace network {
namespace socket {

ConnectionStream::~ConnectionStream() {
  while (Socket* queued = Pop()) delete queued;
}

void ConnectionStream::listen() {
  TCPServer server;
  server.Open(port, address);
  for (;;) {
    Kolvane::Tracer("ConnectionStream").print("waiting connection");
    const int accepted = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) throw new Error(1, "accept", "M259");
    Kolvane::Tracer("ConnectionStream").print("queueing new connection");
    Push(new Socket(accepted));
  }
}

Socket* ConnectionStream::next() { return Next(); }

}  // namespace socket
}  // namespace network
}  // namespace kvlib
