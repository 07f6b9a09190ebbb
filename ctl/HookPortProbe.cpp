#include "HookPortProbe.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "Descriptor.h"
#include "Failure.h"

namespace {

struct Listening {
  ino_t inode;
  uid_t uid;
};

struct Request {
  struct nlmsghdr header;
  struct inet_diag_req_v2 body;
};

// Appends the listening TCP sockets of `family` on `port` to `found`.
// Returns false with `error` when the kernel cannot be asked.
bool DumpListeners(int family, int port, std::vector<Listening>& found, std::string& error) {
  kvctl::Descriptor netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.fd < 0) {
    error = kvctl::ErrnoText("socket", "HookPortProbe::Probe");
    return false;
  }
  // The kernel answers at once; this only keeps a lost answer from holding
  // the status for ever.
  struct timeval limit = {2, 0};
  setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Request request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_LISTEN;
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd, &request, sizeof request, 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    error = kvctl::ErrnoText("sendto", "HookPortProbe::Probe");
    return false;
  }
  for (;;) {
    alignas(struct nlmsghdr) char reply[16384];
    const ssize_t n = recv(netlink.fd, reply, sizeof reply, 0);
    if (n < 0) {
      error = kvctl::ErrnoText("recv", "HookPortProbe::Probe");
      return false;
    }
    int left = static_cast<int>(n);
    // NLMSG_OK compares the unsigned length with this signed count, which
    // must stay signed to end the loop (see LoopbackPeer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (struct nlmsghdr* message = reinterpret_cast<struct nlmsghdr*>(reply);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr* failure = static_cast<const struct nlmsgerr*>(NLMSG_DATA(message));
        // A kernel without this family (IPv6 compiled out) has no listener
        // of it.
        if (failure->error == -ENOENT || failure->error == -EAFNOSUPPORT) return true;
        errno = -failure->error;
        error = kvctl::ErrnoText("SOCK_DIAG_BY_FAMILY", "HookPortProbe::Probe");
        return false;
      }
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) continue;
      const struct inet_diag_msg* socket =
          static_cast<const struct inet_diag_msg*>(NLMSG_DATA(message));
      if (ntohs(socket->id.idiag_sport) == port)
        found.push_back({static_cast<ino_t>(socket->idiag_inode), socket->idiag_uid});
    }
#pragma GCC diagnostic pop
  }
}

// The socket inodes among process `pid`'s open files. Returns false when
// they cannot be read (another user's process, /proc with hidepid).
bool SocketInodes(long pid, const std::string& procRoot, std::set<ino_t>& inodes) {
  const std::string dir = procRoot + "/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool readable = true;
  while (struct dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {0};
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n < 0) {
      // A file closed meanwhile is gone; anything else hides the answer.
      if (errno != ENOENT) readable = false;
      continue;
    }
    unsigned long long inode = 0;
    if (sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(static_cast<ino_t>(inode));
  }
  closedir(fds);
  return readable;
}

}  // namespace

HookPortProbe::Result HookPortProbe::Probe(const std::string& port, long agentPid,
                                           const std::string& procRoot) {
  Result result;
  // As the agent reads it: no leading digits give 0.
  result.port = static_cast<int>(strtol(port.c_str(), nullptr, 10));
  std::vector<Listening> listeners;
  for (int family : {AF_INET, AF_INET6}) {
    if (!DumpListeners(family, result.port, listeners, result.error)) return result;
  }
  if (listeners.empty()) {
    result.holder = Holder::kNobody;
    return result;
  }
  std::set<ino_t> agentSockets;
  result.fdsCompared = agentPid > 0 && SocketInodes(agentPid, procRoot, agentSockets);
  for (const Listening& listener : listeners) {
    const bool agents = result.fdsCompared ? agentSockets.count(listener.inode) != 0
                                           : agentPid > 0 && listener.uid == 0;
    if (!agents) {
      // One stranger on the port is enough: connections may reach it.
      result.holder = Holder::kOther;
      result.uid = listener.uid;
      return result;
    }
  }
  result.holder = Holder::kAgent;
  return result;
}

std::string HookPortProbe::Describe(const Result& result) {
  const std::string port = std::to_string(result.port);
  switch (result.holder) {
    case Holder::kAgent:
      return "port " + port + " held by the agent" +
             (result.fdsCompared ? "" : " (a listener of root's; run as root to be sure)");
    case Holder::kNobody:
      return "nobody listens on port " + port;
    case Holder::kOther:
      return "port " + port + " held by another process (uid " + std::to_string(result.uid) + ")";
    case Holder::kUnknown:
      break;
  }
  return "unknown (" + result.error + ")";
}
