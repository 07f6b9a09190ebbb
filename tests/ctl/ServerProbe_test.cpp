#include "ServerProbe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 with a port the system chose; it never
// accepts.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects without waiting for an answer; the descriptor is kept open.
int ConnectNow(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

TEST(ServerProbe, ReachesAListeningServer) {
  Listener server(16);
  const ServerProbe::Result result = ServerProbe::Probe("127.0.0.1", server.port(), 2000);
  EXPECT_TRUE(result.reachable) << result.error;
  EXPECT_EQ(result.address, "127.0.0.1:" + server.port());
  EXPECT_EQ(result.error, "");
}

TEST(ServerProbe, ResolvesNamesAsTheAgentDoes) {
  Listener server(16);
  const ServerProbe::Result result = ServerProbe::Probe("localhost", server.port(), 2000);
  EXPECT_TRUE(result.reachable) << result.error;
  EXPECT_EQ(result.address, "127.0.0.1:" + server.port());
}

TEST(ServerProbe, SaysWhyAServerIsOutOfReach) {
  std::string closedPort;
  {
    Listener gone(1);
    closedPort = gone.port();
  }
  struct Case {
    const char* host;
    std::string port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", closedPort, "connect: Connection refused"},
      // A host that starts with a digit is taken as an address, never looked up.
      {"999.0.0.1", "7000", "getaddrinfo: "},
      {"127.0.0.1", "no-such-service-kv", "getaddrinfo: "},
      // The test's own network namespace has only loopback.
      {"10.255.255.1", "7000", "connect: Network is unreachable"},
  };
  for (const Case& c : cases) {
    const ServerProbe::Result result = ServerProbe::Probe(c.host, c.port, 2000);
    EXPECT_FALSE(result.reachable) << c.host;
    EXPECT_EQ(result.error.compare(0, c.error.size(), c.error), 0)
        << c.host << ": " << result.error;
  }
}

TEST(ServerProbe, GivesUpOnASilentServerInTime) {
  // A server whose queue is full drops new connection requests without an
  // answer, as an address behind a packet filter would.
  Listener server(0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) queued.push_back(ConnectNow(server.port()));
  const auto start = std::chrono::steady_clock::now();
  const ServerProbe::Result result = ServerProbe::Probe("127.0.0.1", server.port(), 700);
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : queued) close(fd);
  EXPECT_FALSE(result.reachable);
  EXPECT_NE(result.error.find("no answer within"), std::string::npos) << result.error;
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
