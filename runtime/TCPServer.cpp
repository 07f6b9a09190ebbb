/*
 * Opens a listening IPv4 socket in the usual order: address, socket, option, bind, listen. Each
 * step throws on failure, so a normal return means that `fd` is listening.
 */
#include "TCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "Error.h"

void TCPServer::Open(int port, const char* address) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  // Checked before the socket exists, so a bad address creates no descriptor.
  if (inet_pton(AF_INET, address, &local.sin_addr) != 1)
    throw new Error((std::string("Endereço de escuta inválido: ") + address).c_str());

  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error* error = new Error(1, "socket", "TCPServer::Open");
    fd = -1;
    throw error;
  }
  const int on = 1;
  // Must come before bind, which is where the option takes effect.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throw new Error(1, "setockopt(SO_REUSEADDR)", "TCPServer::Open");
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
    throw new Error(1, "bind", "TCPServer::Open");
  if (listen(fd, 128) != 0) throw new Error(1, "listen", "TCPServer::Open");
}
