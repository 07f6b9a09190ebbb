#include "LoopbackPeer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "Error.h"
#include "SocketTestUtil.h"

namespace {

using sockettest::Address;
using sockettest::ConnectTo;
using sockettest::PortOf;

// An unprivileged user that is no one in particular: nobody.
constexpr uid_t kOther = 65534;

// A listening socket on a free loopback port.
int Listener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in any = Address("127.0.0.1", 0);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&any), sizeof any));
  EXPECT_EQ(0, listen(fd, 8));
  return fd;
}

int Accept(int listener) {
  sockettest::LimitReceive(listener, sockettest::kWaitMs);
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(LoopbackPeerTest, NamesTheOwnerOfThePeerSocket) {
  auto pair = sockettest::TcpPair();
  LoopbackPeer peer;
  uid_t uid = 12345;
  EXPECT_TRUE(peer.Owner(pair.first, uid));
  EXPECT_EQ(geteuid(), uid);
  // The same netlink socket answers again.
  uid = 12345;
  EXPECT_TRUE(peer.Owner(pair.first, uid));
  EXPECT_EQ(geteuid(), uid);
  close(pair.first);
  close(pair.second);
}

// A real other user connects from a child process that has dropped to its
// uid: the lookup names that user, not the process that accepted.
TEST(LoopbackPeerTest, NamesAnotherUserAsSuch) {
  ASSERT_EQ(0u, geteuid()) << "needs root to become another user";
  const int listener = Listener();
  const int port = PortOf(listener);
  int hold[2];
  ASSERT_EQ(0, pipe2(hold, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0)
      _exit(2);
    const int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0) _exit(3);
    char go;
    close(hold[1]);
    // Stays connected until the parent has looked.
    if (read(hold[0], &go, 1) < 0) _exit(4);
    _exit(0);
  }
  close(hold[0]);
  const int accepted = Accept(listener);
  ASSERT_GE(accepted, 0) << strerror(errno);
  LoopbackPeer peer;
  uid_t uid = 0;
  EXPECT_TRUE(peer.Owner(accepted, uid));
  EXPECT_EQ(kOther, uid);
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status));
  close(accepted);
  close(listener);
}

// A peer that has closed leaves only remains without an owner: unknown,
// never taken for root (which those remains report as uid 0).
TEST(LoopbackPeerTest, APeerThatHasClosedIsUnknown) {
  const int listener = Listener();
  const int client = ConnectTo("127.0.0.1", PortOf(listener));
  ASSERT_GE(client, 0);
  close(client);
  const int accepted = Accept(listener);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(sockettest::SeesEndOfStream(accepted));
  LoopbackPeer peer;
  uid_t uid = 12345;
  EXPECT_FALSE(peer.Owner(accepted, uid));
  EXPECT_EQ(12345u, uid);
  close(accepted);
  close(listener);
}

// An IPv6 socket reaches an IPv4 address through its v4-mapped form
// (::ffff:127.0.0.1): the kernel keeps such a connection as an IPv4 one but
// reports the IPv6 socket's addresses in their mapped form. Whichever side is
// the IPv6 socket, the peer is the same local user as over plain IPv4.
struct FamilyCase {
  const char* name;
  bool listenerV6;  // the accepting side listens on :: (both families)
  bool clientV6;    // the connecting side is an IPv6 socket
};

int V6Socket() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << strerror(errno);
  const int no = 0;
  EXPECT_EQ(0, setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no)) << strerror(errno);
  return fd;
}

struct sockaddr_in6 MappedLoopback(int port) {
  struct sockaddr_in6 where;
  memset(&where, 0, sizeof where);
  where.sin6_family = AF_INET6;
  where.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(1, inet_pton(AF_INET6, "::ffff:127.0.0.1", &where.sin6_addr));
  return where;
}

TEST(LoopbackPeerTest, AV4MappedLoopbackPeerIsKnownAsOverIPv4) {
  const FamilyCase cases[] = {
      {"IPv6 client to an IPv4 listener", false, true},
      {"IPv4 client to a dual-stack listener", true, false},
      {"IPv6 client to a dual-stack listener", true, true},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    if (c.listenerV6) {
      listener = V6Socket();
      struct sockaddr_in6 any;
      memset(&any, 0, sizeof any);
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&any), sizeof any))
          << strerror(errno);
      ASSERT_EQ(0, listen(listener, 8));
    } else {
      listener = Listener();
    }
    const int port = PortOf(listener);  // the port sits at the same offset in both families
    int client = -1;
    if (c.clientV6) {
      client = V6Socket();
      struct sockaddr_in6 where = MappedLoopback(port);
      ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&where), sizeof where))
          << strerror(errno);
    } else {
      client = ConnectTo("127.0.0.1", port);
      ASSERT_GE(client, 0);
    }
    const int accepted = Accept(listener);
    ASSERT_GE(accepted, 0) << strerror(errno);
    LoopbackPeer peer;
    uid_t uid = 12345;
    EXPECT_TRUE(peer.Owner(accepted, uid));
    EXPECT_EQ(geteuid(), uid);
    close(accepted);
    close(client);
    close(listener);
  }
}

TEST(LoopbackPeerTest, ANonInternetSocketHasNoLoopbackPeer) {
  auto pair = sockettest::UnixPair();
  LoopbackPeer peer;
  uid_t uid = 12345;
  EXPECT_FALSE(peer.Owner(pair.first, uid));
  close(pair.first);
  close(pair.second);
}

TEST(LoopbackPeerTest, ADescriptorThatIsNoSocketThrows) {
  LoopbackPeer peer;
  uid_t uid = 0;
  try {
    peer.Owner(-1, uid);
    FAIL() << "no Error thrown";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("getsockname", error->function);
    EXPECT_EQ("LoopbackPeer::Owner", error->caller);
    EXPECT_EQ(EBADF, error->code);
  }
}

// A connection its server has not accepted yet has no file on that side: by
// default unknown; asked with `queued`, it is its listener's owner's, which
// the kernel copied into it. The listener here is made as nobody (the
// thread's file-system uid names a new socket's owner).
TEST(LoopbackPeerTest, AConnectionNotYetAcceptedIsItsListenersWhenAskedSo) {
  ASSERT_EQ(0u, geteuid()) << "needs root to make another user's socket";
  const int previous = setfsuid(kOther);
  const int listener = Listener();
  setfsuid(previous);
  const int client = ConnectTo("127.0.0.1", PortOf(listener));
  ASSERT_GE(client, 0);
  LoopbackPeer peer;
  uid_t uid = 12345;
  EXPECT_FALSE(peer.Owner(client, uid)) << "no file, no owner by default";
  EXPECT_EQ(12345u, uid);
  EXPECT_TRUE(peer.Owner(client, uid, true));
  EXPECT_EQ(kOther, uid);
  // Once accepted (by root here), the accepted socket's own owner counts.
  const int accepted = Accept(listener);
  ASSERT_GE(accepted, 0);
  uid = 12345;
  EXPECT_TRUE(peer.Owner(client, uid, true));
  EXPECT_EQ(0u, uid);
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
