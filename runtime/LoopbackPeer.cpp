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

bool LoopbackPeer::Owner(int fd, uid_t& uid, bool queued) {
  struct sockaddr_in local;
  struct sockaddr_in peer;
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0)
    throw new Error(1, "getsockname", "LoopbackPeer::Owner");
  if (local.sin_family != AF_INET) return false;
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0)
    throw new Error(1, "getpeername", "LoopbackPeer::Owner");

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
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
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
          found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
          found->id.idiag_src[0] != peer.sin_addr.s_addr ||
          found->id.idiag_dst[0] != local.sin_addr.s_addr)
        return false;
      uid = found->idiag_uid;
      return true;
    }
#pragma GCC diagnostic pop
  }
}
