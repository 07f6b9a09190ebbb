#include "TCPClient.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "ErrorAI.h"
#include "SocketTestUtil.h"
#include "StandardResolver.h"
#include "TCPServer.h"

namespace {

// How many of the next socket() calls are to fail.
std::atomic<int> socketsToFail{0};

}  // namespace

// Socket creation fails only for want of resources, which cannot be taken
// away from exactly one call (and the sanitizers' runtimes need descriptors
// of their own meanwhile). So this program provides socket(2) itself: each
// call goes on to the next definition (the C library's, or a sanitizer's
// interceptor in front of it), except while a test has asked for failures,
// which look like an exhausted descriptor table.
extern "C" int socket(int domain, int type, int protocol) noexcept {
  using Create = int (*)(int, int, int);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "socket"));
  int left = socketsToFail.load();
  while (left > 0) {
    if (socketsToFail.compare_exchange_weak(left, left - 1)) {
      errno = EMFILE;
      return -1;
    }
  }
  return next(domain, type, protocol);
}

namespace {

using sockettest::kWaitMs;

constexpr int kPort = 7010;
const char* const kNoConnection =
    "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.";

// Name lookups of this test program are answered from `lines`. A hosts file
// of its own is bind-mounted over /etc/hosts once (the program runs in a mount
// namespace of its own; making / private first keeps the mount from reaching
// any other namespace whatever the propagation it started with), and later
// calls rewrite it through the descriptor kept open, never through the path.
void UseHostsFile(const std::string& lines) {
  static const int hosts = [] {
    // Only ever inside a mount namespace of the test's own: the sandbox
    // made it, so the parent that started this program is outside it.
    char own[64] = {}, parents[64] = {};
    const std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0 ||
        readlink(parent.c_str(), parents, sizeof parents - 1) <= 0 || strcmp(own, parents) == 0)
      return -1;
    char path[] = "/tmp/kv-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    // The test main's own copy is unlinked, and nothing mounts over that.
    const bool mounted = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         umount2("/etc/hosts", MNT_DETACH) == 0 &&
                         mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (mounted) return fd;
    close(fd);
    return -1;
  }();
  ASSERT_GE(hosts, 0) << "cannot put a hosts file of the test's own in place";
  ASSERT_EQ(0, ftruncate(hosts, 0));
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), pwrite(hosts, lines.data(), lines.size(), 0));
}

// The IPv4 addresses the resolver gives for `host`, in its order.
std::vector<std::string> Resolve(const char* host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host, "7010", &hints, &found) != 0) return addresses;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr, text,
              sizeof text);
    addresses.push_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

std::string PeerAddressOf(int fd) {
  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text + std::string(":") + std::to_string(ntohs(peer.sin_port));
}

// Open, keeping whatever it throws.
std::unique_ptr<Error> OpenFails(TCPClient& client, std::string host, std::string port) {
  try {
    client.Open(host, port);
  } catch (Error* error) {
    return std::unique_ptr<Error>(error);
  }
  return nullptr;
}

class TCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testhooks::TakeReported();
    sockettest::TakeTraces();
  }

  // A request and a reply over a connection that `server` has accepted:
  // proves that `client` is connected to that very server.
  void Converse(TCPClient& client, TCPServer& server) {
    const int accepted = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0) << strerror(errno);
    sockettest::LimitReceive(accepted, kWaitMs);
    sockettest::LimitReceive(client.fd, kWaitMs);
    client.Clear();
    client.Add("ping");
    client.End();
    EXPECT_TRUE(client.Save());
    EXPECT_EQ("ping\n", sockettest::ReceiveExactly(accepted, 5));
    sockettest::SendAll(accepted, "pong\tok\n");
    client.Clear();
    CString field;
    EXPECT_TRUE(client.GetIdentifier(field));
    EXPECT_EQ("pong", field);
    EXPECT_TRUE(client.GetIdentifier(field));
    EXPECT_EQ("ok", field);
    close(accepted);
  }
};

struct ConnectCase {
  const char* name;
  const char* host;
  const char* hostsFile;  // nullptr: the name is not looked up at all
  const char* serverAddress;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class TCPClientConnectTest : public TCPClientTest,
                             public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(TCPClientConnectTest, ConnectsToTheListeningServer) {
  if (GetParam().hostsFile != nullptr) UseHostsFile(GetParam().hostsFile);
  TCPServer server;
  server.Open(kPort, GetParam().serverAddress);
  TCPClient client;
  std::unique_ptr<Error> error = OpenFails(client, GetParam().host, std::to_string(kPort));
  ASSERT_EQ(nullptr, error) << error->message;
  ASSERT_NE(-1, client.fd);
  EXPECT_TRUE(sockettest::IsCloseOnExec(client.fd));
  EXPECT_EQ(GetParam().serverAddress + std::string(":") + std::to_string(kPort),
            PeerAddressOf(client.fd));
  Converse(client, server);
  EXPECT_TRUE(testhooks::TakeReported().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TCPClientConnectTest,
    ::testing::Values(ConnectCase{"NumericAddress", "127.0.0.1", nullptr, "127.0.0.1"},
                      ConnectCase{"OtherNumericAddress", "127.0.0.2", nullptr, "127.0.0.2"},
                      ConnectCase{"Localhost", "localhost", "127.0.0.1 localhost\n", "127.0.0.1"},
                      // The name's only address is the one the server listens on, so the
                      // connection can only have come from looking the name up.
                      ConnectCase{"NameFromTheHostsFile", "printhost", "127.0.0.2 printhost\n",
                                  "127.0.0.2"}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

// A host that starts with a digit is taken as an address and never looked up:
// "1print" is known to the hosts file, yet Open fails in name resolution.
TEST_F(TCPClientTest, AHostStartingWithADigitIsNeverLookedUp) {
  UseHostsFile("127.0.0.1 1print\n");
  ASSERT_EQ(std::vector<std::string>{"127.0.0.1"}, Resolve("1print"))
      << "the name must resolve when looked up, or the test shows nothing";
  TCPServer server;
  server.Open(kPort);
  TCPClient client;
  sockettest::TakeTraces();
  std::unique_ptr<Error> error = OpenFails(client, "1print", std::to_string(kPort));
  ASSERT_NE(nullptr, error) << "connected although the host is not an address";
  EXPECT_NE(nullptr, dynamic_cast<ErrorAI*>(error.get()));
  EXPECT_EQ("getaddrinfo", error->function);
  EXPECT_EQ("Socket::Open", error->caller);
  EXPECT_EQ(EAI_NONAME, error->code);
  EXPECT_EQ(-1, client.fd);
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: -1"}, sockettest::TakeTraces("Socket"));
  EXPECT_TRUE(testhooks::TakeReported().empty());
}

// Two addresses for one name; only the second listens. The refused first
// attempt is reported (not thrown), its socket closed, and Open goes on to
// the second address.
TEST_F(TCPClientTest, AnAddressThatRefusesIsReportedAndTheNextIsTried) {
  UseHostsFile("127.0.0.1 twohost\n127.0.0.2 twohost\n");
  const std::vector<std::string> order = Resolve("twohost");
  ASSERT_EQ(2u, order.size());
  TCPServer server;
  server.Open(kPort, order[1].c_str());
  TCPClient client;
  sockettest::TakeTraces();
  std::unique_ptr<Error> error = OpenFails(client, "twohost", std::to_string(kPort));
  ASSERT_EQ(nullptr, error) << error->message;
  EXPECT_EQ(order[1] + ":" + std::to_string(kPort), PeerAddressOf(client.fd));

  std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ(1, reported[0]->type);
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  EXPECT_EQ(ECONNREFUSED, reported[0]->code);
  const std::vector<std::string> traces = sockettest::TakeTraces("Socket");
  ASSERT_EQ(1u, traces.size());
  EXPECT_EQ(0u, traces[0].find("Socket:closing: ")) << traces[0];
  EXPECT_NE("Socket:closing: -1", traces[0]);
  Converse(client, server);
}

// Socket creation that fails (for want of descriptors) is reported, not
// thrown, like a refused address: with one address Open ends with the message
// Error, with two it goes on to the second.
TEST_F(TCPClientTest, ASocketThatCannotBeCreatedIsReported) {
  TCPClient client;
  sockettest::TakeTraces();
  socketsToFail = 1;
  std::unique_ptr<Error> error = OpenFails(client, "127.0.0.1", std::to_string(kPort));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kNoConnection, error->message);
  EXPECT_EQ(-1, client.fd);
  std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("socket", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  EXPECT_EQ(EMFILE, reported[0]->code);
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: -1"}, sockettest::TakeTraces("Socket"));
}

TEST_F(TCPClientTest, AfterAFailedSocketCreationTheNextAddressIsTried) {
  UseHostsFile("127.0.0.1 twohost\n127.0.0.2 twohost\n");
  const std::vector<std::string> order = Resolve("twohost");
  ASSERT_EQ(2u, order.size());
  TCPServer server;
  server.Open(kPort, order[1].c_str());
  TCPClient client;
  socketsToFail = 1;
  std::unique_ptr<Error> error = OpenFails(client, "twohost", std::to_string(kPort));
  ASSERT_EQ(nullptr, error) << error->message;
  EXPECT_EQ(order[1] + ":" + std::to_string(kPort), PeerAddressOf(client.fd));
  std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("socket", reported[0]->function);
  Converse(client, server);
}

struct RefusedCase {
  const char* name;
  const char* hostsFile;
  const char* host;
  size_t resolved;   // what the resolver returns, duplicates included
  size_t addresses;  // the distinct ones among them, each tried once
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class TCPClientRefusedTest : public TCPClientTest,
                             public ::testing::WithParamInterface<RefusedCase> {};

// Nobody listens: one reported "connect" per address (each attempt's socket
// closed), then the message Error, and the client is left without descriptor.
TEST_P(TCPClientRefusedTest, NoAddressConnects) {
  if (GetParam().hostsFile != nullptr) UseHostsFile(GetParam().hostsFile);
  ASSERT_EQ(GetParam().resolved, Resolve(GetParam().host).size());
  TCPClient client;
  sockettest::TakeTraces();
  std::unique_ptr<Error> error = OpenFails(client, GetParam().host, std::to_string(kPort));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(2, error->type);
  EXPECT_EQ(kNoConnection, error->message);
  EXPECT_EQ(-1, client.fd);
  std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
  ASSERT_EQ(GetParam().addresses, reported.size());
  for (const std::unique_ptr<Error>& each : reported) {
    EXPECT_EQ("connect", each->function);
    EXPECT_EQ("Socket::Open", each->caller);
    EXPECT_EQ(ECONNREFUSED, each->code);
  }
  const std::vector<std::string> traces = sockettest::TakeTraces("Socket");
  ASSERT_EQ(GetParam().addresses + 1, traces.size());
  for (size_t i = 0; i < GetParam().addresses; ++i) {
    EXPECT_EQ(0u, traces[i].find("Socket:closing: ")) << traces[i];
    EXPECT_NE("Socket:closing: -1", traces[i]);
  }
  EXPECT_EQ("Socket:closing: -1", traces.back());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TCPClientRefusedTest,
    ::testing::Values(RefusedCase{"OneAddress", nullptr, "127.0.0.1", 1, 1},
                      RefusedCase{"TwoAddresses", "127.0.0.1 twohost\n127.0.0.2 twohost\n",
                                  "twohost", 2, 2},
                      // A standard Debian hosts file: with "multi on", the
                      // IPv4 lookup gives 127.0.0.1 once for each line.
                      RefusedCase{"LocalhostOnTwoLines", kvsandbox::kStandardHosts, "localhost",
                                  2, 1},
                      RefusedCase{"SameAddressTwiceThenAnother",
                                  "127.0.0.1 duphost\n127.0.0.1 duphost\n127.0.0.2 duphost\n",
                                  "duphost", 3, 2}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
