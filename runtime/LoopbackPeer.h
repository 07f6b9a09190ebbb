#pragma once

#include <sys/types.h>

#include <cstdint>

// Finds who is at the other end of an accepted TCP connection on this
// machine: the user owning the peer's socket, asked of the kernel's socket
// diagnostics (a NETLINK_SOCK_DIAG socket, inet_diag, looked up by the
// connection's exact addresses and ports). Holds one netlink socket,
// opened on first use and again after a failure. Used by one thread.
class LoopbackPeer {
 public:
  LoopbackPeer() = default;
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // The owner of the peer socket of connection `fd` into `uid`. Returns false
  // when no such socket is owned by anyone any more: the peer is not on this
  // machine's network, the connection is no IPv4 one (an IPv6 socket on a
  // v4-mapped address, ::ffff:127.0.0.1, counts as IPv4), or the peer has
  // closed and left only the kernel's remains of its socket (which carry no
  // owner). Throws a system-call Error from
  // "LoopbackPeer::Owner" ("getsockname", "getpeername", "socket", "sendto",
  // "recv") when the kernel cannot be asked.
  //
  // With `queued`, a peer socket that still waits in its listener's accept
  // queue counts too: it has no file yet, and carries its listener's owner
  // (a connection just made to a server that has not accepted it). Never a
  // half-open one, which reports no owner.
  bool Owner(int fd, uid_t& uid, bool queued = false);

 private:
  void Close();

  int netlink = -1;
  uint32_t sequence = 0;
};
