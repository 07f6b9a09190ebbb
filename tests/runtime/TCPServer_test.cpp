#include "TCPServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "SocketTestUtil.h"

namespace {

using sockettest::Address;
using sockettest::ConnectTo;

// Each test has a port of its own: connections one test leaves winding down
// must not stand in another's way.
constexpr int kLoopbackPort = 7020;
constexpr int kAddressPort = 7021;
constexpr int kHeldPort = 7022;
constexpr int kRebindPort = 7023;

std::unique_ptr<Error> OpenFails(TCPServer& server, int port, const char* address) {
  try {
    server.Open(port, address);
  } catch (Error* error) {
    return std::unique_ptr<Error>(error);
  }
  return nullptr;
}

// A plain socket bound to `address`:`port`, with or without SO_REUSEADDR;
// returns the descriptor or -errno of the failed bind.
int PlainBind(const char* address, int port, bool reuse = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in where = Address(address, port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// By default the listener serves the loopback address only: the same port
// on another local address refuses.
TEST(TCPServerTest, ListensOnLoopbackOnlyByDefault) {
  TCPServer server;
  server.Open(kLoopbackPort);
  int accepting = 0;
  socklen_t length = sizeof accepting;
  ASSERT_EQ(0, getsockopt(server.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length));
  EXPECT_EQ(1, accepting);
  EXPECT_TRUE(sockettest::IsCloseOnExec(server.fd));

  const int served = ConnectTo("127.0.0.1", kLoopbackPort);
  ASSERT_GE(served, 0) << strerror(-served);
  const int accepted = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0) << strerror(errno);
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.2", kLoopbackPort));
  close(accepted);
  close(served);
}

TEST(TCPServerTest, ListensOnTheAddressItIsGiven) {
  TCPServer server;
  server.Open(kAddressPort, "127.0.0.2");
  const int served = ConnectTo("127.0.0.2", kAddressPort);
  EXPECT_GE(served, 0) << strerror(-served);
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.1", kAddressPort));
  close(served);
}

TEST(TCPServerTest, AnAddressThatIsNotDottedIPv4IsAMessageError) {
  TCPServer server;
  std::unique_ptr<Error> error = OpenFails(server, kAddressPort, "localhost");
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(2, error->type);
  EXPECT_EQ("Endereço de escuta inválido: localhost", error->message);
  EXPECT_EQ(-1, server.fd);
}

// Another socket listens on the port (on the same address, or on all of
// them): bind fails, and the descriptor stays until the server is destroyed.
// The holder, too, allows reuse: what stands in the way is its listening.
TEST(TCPServerTest, APortHeldByAnotherListenerFailsInBind) {
  for (const char* holderAddress : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(std::string("held on ") + holderAddress);
    const int holder = PlainBind(holderAddress, kHeldPort, true);
    ASSERT_GE(holder, 0) << strerror(-holder);
    ASSERT_EQ(0, listen(holder, 1));

    TCPServer* server = new TCPServer;
    std::unique_ptr<Error> error = OpenFails(*server, kHeldPort, TCPServer::kLoopback);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(1, error->type);
    EXPECT_EQ("bind", error->function);
    EXPECT_EQ("TCPServer::Open", error->caller);
    EXPECT_EQ(EADDRINUSE, error->code);
    const int left = server->fd;
    EXPECT_GE(left, 0);
    sockettest::TakeTraces();
    delete server;
    EXPECT_EQ(
        (std::vector<std::string>{"Socket:destroy", "Socket:closing: " + std::to_string(left)}),
        sockettest::TakeTraces());
    close(holder);
  }
}

// A restart: the previous listener has closed and the connection it served
// is still winding down on the port (the server side closed first, so it
// waits in TIME_WAIT). A plain socket cannot bind the port now; TCPServer
// can, thanks to SO_REUSEADDR.
TEST(TCPServerTest, RebindsAtOnceAfterAPreviousListenerClosed) {
  auto previous = std::make_unique<TCPServer>();
  previous->Open(kRebindPort);
  const int client = ConnectTo("127.0.0.1", kRebindPort);
  ASSERT_GE(client, 0) << strerror(-client);
  const int accepted = accept4(previous->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << strerror(errno);
  close(accepted);
  EXPECT_TRUE(sockettest::SeesEndOfStream(client));
  close(client);
  previous.reset();

  EXPECT_EQ(-EADDRINUSE, PlainBind("127.0.0.1", kRebindPort))
      << "the port must still be in use for this test to show anything";
  TCPServer next;
  std::unique_ptr<Error> error = OpenFails(next, kRebindPort, TCPServer::kLoopback);
  EXPECT_EQ(nullptr, error) << error->message;
  const int served = ConnectTo("127.0.0.1", kRebindPort);
  EXPECT_GE(served, 0) << strerror(-served);
  close(served);
}

}  // namespace
