#include "LoopbackPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Error.h"

namespace {

// How long the kernel may take to answer; it answers at once, so this only
// keeps a lost reply from holding the accept loop.
constexpr int kAnswerSeconds = 1;

struct Request {
  struct nlmsghdr header;
  struct inet_diag_req_v2 body;
};

}  // namespace

LoopbackPeer::~LoopbackPeer() { Close(); }

void LoopbackPeer::Close() {
  if (netlink != -1) ::close(netlink);
  netlink = -1;
}

namespace {

// An endpoint of an IPv4 connection: an IPv4 address, or an IPv6 socket's
// v4-mapped one (::ffff:a.b.c.d), which the kernel keeps as an IPv4
// connection all the same. False for anything else.
bool V4Endpoint(const struct sockaddr_storage& address, uint32_t& addr, uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const struct sockaddr_in&>(address);
    addr = v4.sin_addr.s_addr;
    port = v4.sin_port;
    return true;
  }
  if (address.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const struct sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
  memcpy(&addr, &v6.sin6_addr.s6_addr[12], sizeof addr);
  port = v6.sin6_port;
  return true;
}

// Whether an address the kernel reports for a socket of `family` is the IPv4
// address `addr`: an IPv6 socket on an IPv4 connection reports it v4-mapped.
bool SameV4(uint8_t family, const uint32_t words[4], uint32_t addr) {
  if (family == AF_INET) return words[0] == addr;
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
         words[3] == addr;
}

}  // namespace

bool LoopbackPeer::Owner(int fd, uid_t& uid, bool queued) {
  struct sockaddr_storage localAddress;
  struct sockaddr_storage peerAddress;
  socklen_t length = sizeof localAddress;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&localAddress), &length) != 0)
    throw new Error(1, "getsockname", "LoopbackPeer::Owner");
  if (localAddress.ss_family != AF_INET && localAddress.ss_family != AF_INET6) return false;
  length = sizeof peerAddress;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peerAddress), &length) != 0)
    throw new Error(1, "getpeername", "LoopbackPeer::Owner");
  // Only IPv4 connections (a v4-mapped peer of an IPv6 socket among them):
  // the hook port is an IPv4 one.
  uint32_t localAddr = 0, peerAddr = 0;
  uint16_t localPort = 0, peerPort = 0;
  if (!V4Endpoint(localAddress, localAddr, localPort) ||
      !V4Endpoint(peerAddress, peerAddr, peerPort))
    return false;

  if (netlink == -1) {
    netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) {
      Error* error = new Error(1, "socket", "LoopbackPeer::Owner");
      netlink = -1;
      throw error;
    }
    struct timeval limit = {kAnswerSeconds, 0};
    setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // The peer's own socket: its local end is our peer address, its remote end
  // our local address.
  Request request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // Asked as IPv4: the kernel finds the IPv4 connection's socket whether it
  // is an IPv4 socket or an IPv6 one on a v4-mapped address.
  request.body.id.idiag_sport = peerPort;
  request.body.id.idiag_dport = localPort;
  request.body.id.idiag_src[0] = peerAddr;
  request.body.id.idiag_dst[0] = localAddr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink, &request, sizeof request, 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    Error* error = new Error(1, "sendto", "LoopbackPeer::Owner");
    Close();
    throw error;
  }

  for (;;) {
    alignas(struct nlmsghdr) char reply[8192];
    const ssize_t n = recv(netlink, reply, sizeof reply, 0);
    if (n < 0) {
      Error* error = new Error(1, "recv", "LoopbackPeer::Owner");
      // A late answer must not be taken for the next question's.
      Close();
      throw error;
    }
    int left = static_cast<int>(n);
    // NLMSG_OK compares the header's unsigned length with this signed count;
    // the count stays signed so that NLMSG_NEXT past the end turns it
    // negative (and ends the loop) instead of wrapping it round.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (struct nlmsghdr* message = reinterpret_cast<struct nlmsghdr*>(reply);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;          // an earlier question's
      if (message->nlmsg_type == NLMSG_ERROR) return false;  // no such socket
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
        return false;
      const struct inet_diag_msg* found =
          static_cast<const struct inet_diag_msg*>(NLMSG_DATA(message));
      // Only the peer's own connected socket counts. The kernel's remains of
      // a closed one (time-wait) report no owner (uid 0, no inode), and a
      // socket that merely listens on the peer's port is someone else's. An
      // established socket without a file is one not accepted yet (a closed
      // one is never in that state): the kernel copied its listener's owner
      // into it.
      const bool waiting = queued && found->idiag_state == TCP_ESTABLISHED;
      if ((found->idiag_inode == 0 && !waiting) || found->idiag_state == TCP_LISTEN ||
          found->id.idiag_sport != peerPort || found->id.idiag_dport != localPort ||
          !SameV4(found->idiag_family, found->id.idiag_src, peerAddr) ||
          !SameV4(found->idiag_family, found->id.idiag_dst, localAddr))
        return false;
      uid = found->idiag_uid;
      return true;
    }
#pragma GCC diagnostic pop
  }
}
