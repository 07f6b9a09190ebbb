#pragma once

#include "Socket.h"

// A listening IPv4 TCP socket; after Open, `fd` is the listening descriptor
// on which the owner accepts. Used by one thread.
class TCPServer : public Socket {
 public:
  // Where listeners bind unless told otherwise. Every peer of this system's
  // listeners is on the same workstation (the printing hook, the agent's
  // desktop messages), so nothing is offered to the network by default.
  static constexpr const char* kLoopback = "127.0.0.1";

  TCPServer() = default;

  // Creates, binds to `address`:`port` (SO_REUSEADDR, so a restart can bind
  // at once) and listens with a backlog of 128. Throws a system-call Error for
  // "socket", "setockopt(SO_REUSEADDR)", "bind" or "listen" from
  // "TCPServer::Open", or a message Error for an address that is not a dotted
  // IPv4 address. On failure the descriptor stays until destruction.
  void Open(int port, const char* address = kLoopback);
};
