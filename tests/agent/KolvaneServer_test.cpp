// The accounting-server link on real sockets: the bytes the server receives,
// replies that come in pieces, end early or never, reply conversions, and new
// connections after the old one failed or was ended by the server.
#include "KolvaneServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "ErrorAI.h"
#include "TestHooks.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bound on every wait for something that must happen.
constexpr int kWaitMs = 5000;

const char kInvalidReply[] = "O servidor encaminhou uma resposta inválida.";
const char kNoConnection[] =
    "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.";

// Messages as the agent composes them (→ TAB, ¶ LF).
const std::string kReg = "REG\t4\tws01\n";
const std::string kAcc = "ACC\t17\tlp0\t\tjoão\t3\t0\n";
const std::string kDel = "DEL\tlp0\t12\n";
const std::string kUnreg = "UNREG\t4\t17\n";

// The accounting server's side: a listening socket on 127.0.0.1 and a thread
// that plays a script against the connections it accepts, recording every
// byte each connection brings. Every step is bounded in time; a step that
// does not happen in time ends the script with a failure instead of hanging.
class ScriptedServer {
 public:
  struct Step {
    enum Kind { kAccept, kReceive, kSend, kClose, kReset, kAwaitEnd, kAwaitGo, kAwaitBytes } kind;
    std::string bytes;  // kSend
    int messages = 1;   // kReceive: how many more line feeds must arrive
  };
  static Step Accept() { return {Step::kAccept, "", 0}; }
  static Step Receive(int messages = 1) { return {Step::kReceive, "", messages}; }
  static Step Send(const std::string& bytes) { return {Step::kSend, bytes, 0}; }
  // Ends the connection in an orderly way.
  static Step Close() { return {Step::kClose, "", 0}; }
  // Ends the connection with a reset (SO_LINGER 0).
  static Step Reset() { return {Step::kReset, "", 0}; }
  // Reads until the client ends the connection.
  static Step AwaitEnd() { return {Step::kAwaitEnd, "", 0}; }
  // Waits for Go().
  static Step AwaitGo() { return {Step::kAwaitGo, "", 0}; }
  // Waits until bytes have arrived, leaving them unread (and unrecorded).
  static Step AwaitBytes() { return {Step::kAwaitBytes, "", 0}; }

  struct Result {
    std::vector<std::string> connections;  // bytes received, one per accept
    std::string failure;                   // the step that did not happen
    int unexpectedConnections = 0;         // connections the script never took
  };

  explicit ScriptedServer(std::vector<Step> script, int port = 0) : script(std::move(script)) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
      ADD_FAILURE() << "test server cannot listen: " << strerror(errno);
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { Play(); });
  }

  ~ScriptedServer() {
    if (thread.joinable()) thread.join();
    if (connection >= 0) close(connection);
    if (listener >= 0) close(listener);
  }

  std::string port() const { return std::to_string(boundPort); }

  void Go() {
    std::lock_guard<std::mutex> hold(mutex);
    ++goes;
    changed.notify_all();
  }

  // Waits for the script to end and takes its result; connections still
  // waiting to be accepted are counted, not served.
  Result Finish() {
    thread.join();
    Result taken;
    {
      std::lock_guard<std::mutex> hold(mutex);
      taken = result;
    }
    struct pollfd pending = {listener, POLLIN, 0};
    while (listener >= 0 && poll(&pending, 1, 0) == 1) {
      const int extra = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      close(extra);
      ++taken.unexpectedConnections;
    }
    return taken;
  }

 private:
  void Play() {
    for (const Step& step : script) {
      const std::string failure = Run(step);
      if (!failure.empty()) {
        // A client still waiting for a reply learns at once that none comes,
        // and a client that connects again is refused: a broken script must
        // fail the test, not hang it.
        if (connection >= 0) close(connection);
        connection = -1;
        close(listener);
        listener = -1;
        std::lock_guard<std::mutex> hold(mutex);
        result.failure = failure;
        return;
      }
    }
  }

  // The empty text when the step happened; otherwise what went wrong.
  std::string Run(const Step& step) {
    switch (step.kind) {
      case Step::kAccept: {
        if (!Readable(listener)) return "no connection came";
        if (connection >= 0) close(connection);
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return std::string("accept: ") + strerror(errno);
        // Each Send step goes out as a segment of its own.
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> hold(mutex);
        result.connections.emplace_back();
        return "";
      }
      case Step::kReceive: {
        int wanted = step.messages;
        while (wanted > 0) {
          std::string bytes;
          if (ReceiveSome(bytes) <= 0) return "the message did not come";
          for (const char c : bytes) wanted -= c == '\n' ? 1 : 0;
        }
        return "";
      }
      case Step::kSend: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          const ssize_t n =
              send(connection, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
          if (n < 0) return std::string("send: ") + strerror(errno);
          sent += static_cast<size_t>(n);
        }
        return "";
      }
      case Step::kReset: {
        const struct linger now = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
        [[fallthrough]];
      case Step::kClose:
        close(connection);
        connection = -1;
        return "";
      case Step::kAwaitEnd:
        for (;;) {
          std::string bytes;
          const ssize_t n = ReceiveSome(bytes);
          if (n == 0) return "";
          if (n < 0) return "the client did not end the connection";
        }
      case Step::kAwaitGo: {
        std::unique_lock<std::mutex> hold(mutex);
        if (!changed.wait_for(hold, milliseconds(kWaitMs), [this] { return goes > 0; }))
          return "no go";
        --goes;
        return "";
      }
      case Step::kAwaitBytes:
        return Readable(connection) ? "" : "no bytes came";
    }
    return "unknown step";
  }

  static bool Readable(int fd) {
    struct pollfd one = {fd, POLLIN, 0};
    return poll(&one, 1, kWaitMs) == 1;
  }

  // One receive, bounded in time and recorded; its count, 0 at the end of
  // the stream, -1 on a failure or when nothing came in time.
  ssize_t ReceiveSome(std::string& bytes) {
    if (!Readable(connection)) return -1;
    char chunk[4096];
    const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.assign(chunk, static_cast<size_t>(n));
      std::lock_guard<std::mutex> hold(mutex);
      result.connections.back() += bytes;
    }
    return n;
  }

  std::vector<Step> script;
  int listener = -1;  // the script thread's until it has ended
  int boundPort = 0;
  int connection = -1;  // likewise
  std::mutex mutex;
  std::condition_variable changed;
  int goes = 0;
  Result result;
  std::thread thread;
};

// Runs `operation`, keeping the Error it throws (nullptr when none).
template <typename Operation>
std::unique_ptr<Error> Caught(Operation operation) {
  try {
    operation();
  } catch (Error* error) {
    return std::unique_ptr<Error>(error);
  }
  return nullptr;
}

// The texts of the "KolvaneServer" trace lines collected so far (the part
// after the time stamp), and forgets every collected line.
std::vector<std::string> TakeLinkTraces() {
  std::vector<std::string> texts;
  for (const std::string& line : testhooks::TakeTraceLines()) {
    const size_t stamp = line.find("]:");
    const std::string text = stamp == std::string::npos ? line : line.substr(stamp + 2);
    if (text.compare(0, 14, "KolvaneServer:") == 0) texts.push_back(text);
  }
  return texts;
}

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class KolvaneServerTest : public testing::Test {
 protected:
  void SetUp() override {
    testhooks::TakeTraceLines();
    testhooks::TakeReported();
  }

  void Use(const ScriptedServer& peer) {
    server.host = "127.0.0.1";
    server.port = peer.port();
  }

  // A registration that must be answered with `expected`; the link then
  // keeps its connection for the next message.
  void RegisterExpecting(long expected) {
    std::string reg = kReg;
    long registrationId = 0;
    short status = -1;
    server.Register(reg, registrationId, status);
    ASSERT_EQ(expected, registrationId);
  }

  // One registration (kReg) or job (kAcc) exchange into the given outputs;
  // the Error it throws, or nullptr.
  std::unique_ptr<Error> Exchange(bool registration, long& id, short& status, std::string& text) {
    std::string message = registration ? kReg : kAcc;
    if (registration) return Caught([&] { server.Register(message, id, status); });
    return Caught([&] { server.AddClientJob(message, id, status, text); });
  }

  KolvaneServer server{false};
};

TEST_F(KolvaneServerTest, EveryMessageGoesOutUnchangedOnOneKeptConnection) {
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t17\n"), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t42\tImpressão registrada.\n"),
                       ScriptedServer::Receive(2)});
  Use(peer);
  std::string reg = kReg, acc = kAcc;
  long registrationId = 0, jobId = 0;
  short status = -1;
  std::string text;

  server.Register(reg, registrationId, status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(17, registrationId);
  status = -1;
  server.AddClientJob(acc, jobId, status, text);
  EXPECT_EQ(0, status);
  EXPECT_EQ(42, jobId);
  EXPECT_EQ("Impressão registrada.", text);
  server.deleteJob(kDel);
  server.Save(kUnreg);

  // Every connection gets the reply time limit, 60 s unless told otherwise.
  struct timeval limit = {0, 0};
  socklen_t length = sizeof limit;
  ASSERT_EQ(0, getsockopt(server.client->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &length));
  EXPECT_EQ(60, limit.tv_sec);
  EXPECT_EQ(0, limit.tv_usec);

  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(std::vector<std::string>{kReg + kAcc + kDel + kUnreg}, result.connections);
  EXPECT_EQ(0, result.unexpectedConnections);
  EXPECT_EQ((std::vector<std::string>{
                "KolvaneServer:sending: " + kReg, "KolvaneServer:sending: " + kAcc,
                "KolvaneServer:sending: " + kDel, "KolvaneServer:sending: " + kUnreg}),
            TakeLinkTraces());
}

TEST_F(KolvaneServerTest, ReplyInPiecesIsReadWhole) {
  // The second reply is longer than one receive (2048 bytes) and its
  // identifier straddles the boundary, so at least two reads are certain.
  const std::string longReply = "0\t" + std::string(2045, ' ') + "17\n";
  ASSERT_EQ('1', longReply[2047]);
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t1"), ScriptedServer::Send("7\n"),
                       ScriptedServer::Receive(), ScriptedServer::Send(longReply)});
  Use(peer);
  for (int round = 0; round < 2; ++round) {
    std::string reg = kReg;
    long registrationId = 0;
    short status = -1;
    server.Register(reg, registrationId, status);
    EXPECT_EQ(0, status) << "round " << round;
    EXPECT_EQ(17, registrationId) << "round " << round;
  }
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(std::vector<std::string>{kReg + kReg}, result.connections);
}

TEST_F(KolvaneServerTest, ReplyNumbersAreReadAsStrtolAndNarrowed) {
  struct Case {
    bool registration;  // otherwise job accounting
    std::string reply;
    short status;
    long id;
    std::string text;  // job accounting only
  };
  const std::vector<Case> cases = {
      {true, "0\t17\n", 0, 17, ""},
      {true, "0\t4294967313\n", 0, 17, ""},  // 2^32 + 17: registration ids are 32-bit
      {true, "0\t2147483648\n", 0, -2147483648L, ""},
      {true, "0\t-5\n", 0, -5, ""},
      {true, "3\t0\n", 3, 0, ""},
      {true, "2\t17\n", 2, 17, ""},  // refused, yet the identifier is taken
      {true, "abc\t9\n", 0, 9, ""},
      {true, "12x\t9\n", 12, 9, ""},
      {true, "65537\t9\n", 1, 9, ""},                  // 2^16 + 1: statuses are 16-bit
      {true, "99999999999999999999\t9\n", -1, 9, ""},  // clamped to LONG_MAX first
      {true, " +7\t -8\n", 7, -8, ""},
      {true, "\t\n", 0, 0, ""},
      {false, "0\t4294967313\tok\n", 0, 4294967313L, "ok"},  // job ids keep 64 bits
      {false, "1\t-1\tImpressão negada.\n", 1, -1, "Impressão negada."},
      {false, "0\t42\t\n", 0, 42, ""},
      {false, "3\t99999999999999999999\tx\n", 3, 9223372036854775807L, "x"},
      {false, "-32769\t12x\ta b\n", 32767, 12, "a b"},
  };
  std::vector<ScriptedServer::Step> script = {ScriptedServer::Accept()};
  for (const Case& c : cases) {
    script.push_back(ScriptedServer::Receive());
    script.push_back(ScriptedServer::Send(c.reply));
  }
  ScriptedServer peer(script);
  Use(peer);

  for (const Case& c : cases) {
    short status = 99;
    long id = 99;
    std::string text = "earlier";
    std::unique_ptr<Error> error = Exchange(c.registration, id, status, text);
    if (!c.registration) {
      EXPECT_EQ(c.text, text) << c.reply;
    }
    EXPECT_EQ(nullptr, error) << c.reply << ": " << (error ? error->message : "");
    EXPECT_EQ(c.status, status) << c.reply;
    EXPECT_EQ(c.id, id) << c.reply;
  }
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(1u, result.connections.size());
  EXPECT_EQ(0, result.unexpectedConnections);
}

TEST_F(KolvaneServerTest, ReplyEndedByTheServerAndTheNextMessageOnAFreshConnection) {
  struct Case {
    bool registration;
    std::string reply;  // then the server ends the connection
    bool invalid;       // the invalid-reply Error
    short status;       // 99: left as it was
    long id;            // 99: left as it was
    std::string text;   // the message for the user afterwards
  };
  const std::vector<Case> cases = {
      {true, "", true, 99, 99, "earlier"},
      {true, "0", true, 99, 99, "earlier"},
      {true, "0\t", true, 0, 99, "earlier"},
      {true, "0\t1", true, 0, 99, "earlier"},
      {false, "", true, 99, 99, "earlier"},
      {false, "0\t", true, 0, 99, "earlier"},
      {false, "0\t42", true, 0, 99, "earlier"},
      // Ended by the server after the identifier: the message stays as it was.
      {false, "0\t42\t", false, 0, 42, "earlier"},
      {false, "0\t42\tms", false, 0, 42, "earlier"},
  };
  std::vector<ScriptedServer::Step> script;
  for (const Case& c : cases) {
    script.push_back(ScriptedServer::Accept());
    script.push_back(ScriptedServer::Receive());
    script.push_back(ScriptedServer::Send(c.reply));
    script.push_back(ScriptedServer::Close());
  }
  script.push_back(ScriptedServer::Accept());
  script.push_back(ScriptedServer::Receive());
  script.push_back(ScriptedServer::Send("0\t18\n"));
  script.push_back(ScriptedServer::Close());
  ScriptedServer peer(script);
  Use(peer);
  const size_t descriptors = OpenDescriptors();

  for (const Case& c : cases) {
    short status = 99;
    long id = 99;
    std::string text = "earlier";
    std::unique_ptr<Error> error = Exchange(c.registration, id, status, text);
    if (c.invalid) {
      ASSERT_NE(nullptr, error) << c.reply;
      EXPECT_EQ(2, error->type) << c.reply;
      EXPECT_EQ(kInvalidReply, error->message) << c.reply;
    } else {
      EXPECT_EQ(nullptr, error) << c.reply << ": " << (error ? error->message : "");
    }
    EXPECT_EQ(c.status, status) << c.reply;
    EXPECT_EQ(c.id, id) << c.reply;
    EXPECT_EQ(c.text, text) << c.reply;
  }
  // The next message after the last ended connection still goes through.
  std::string reg = kReg;
  long registrationId = 0;
  short status = -1;
  server.Register(reg, registrationId, status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(18, registrationId);

  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  ASSERT_EQ(cases.size() + 1, result.connections.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].registration ? kReg : kAcc, result.connections[i]) << cases[i].reply;
  EXPECT_EQ(kReg, result.connections.back());
  // Each dead connection was closed: only the live one is left open.
  EXPECT_EQ(descriptors + 1, OpenDescriptors());
}

TEST_F(KolvaneServerTest, UnreadReplyBytesAreDroppedWhenTheNextMessageGoesOut) {
  // Read as the next reply, the surplus would give status 3 and id 55.
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t17\t3\t55\tsurplus\n"), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t42\tok\n"), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t18\n3\t55\tsurplus\n"), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t43\tok\n")});
  Use(peer);
  for (int round = 0; round < 2; ++round) {
    std::string reg = kReg, acc = kAcc, text;
    long registrationId = 0, jobId = 0;
    short status = -1;
    server.Register(reg, registrationId, status);
    EXPECT_EQ(17 + round, registrationId);
    server.AddClientJob(acc, jobId, status, text);
    EXPECT_EQ(0, status) << "round " << round;
    EXPECT_EQ(42 + round, jobId) << "round " << round;
    EXPECT_EQ("ok", text) << "round " << round;
  }
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(std::vector<std::string>{kReg + kAcc + kReg + kAcc}, result.connections);
}

// Bytes the server sends unasked after a reply is read wait in the kernel
// until the next exchange, where they would be taken for its reply (here a
// refusal with a foreign job id). Before a message goes out they mark the
// connection as out of step: it is traced, closed, and the message goes out
// on a new one.
TEST_F(KolvaneServerTest, UnaskedBytesAfterAReplyCostTheConnectionNotTheNextReply) {
  const std::string unasked = "3\t55\tunasked\n";
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t17\n"), ScriptedServer::AwaitGo(),
                       ScriptedServer::Send(unasked), ScriptedServer::Accept(),
                       ScriptedServer::Receive(), ScriptedServer::Send("0\t42\tok\n")});
  Use(peer);
  ASSERT_NO_FATAL_FAILURE(RegisterExpecting(17));
  peer.Go();
  struct pollfd arrived = {server.client->fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kWaitMs)) << "the unasked bytes did not arrive";
  TakeLinkTraces();

  long jobId = 0;
  short status = -1;
  std::string text;
  std::unique_ptr<Error> error = Exchange(false, jobId, status, text);
  ASSERT_EQ(nullptr, error) << error->message;
  EXPECT_EQ(0, status);
  EXPECT_EQ(42, jobId);
  EXPECT_EQ("ok", text);
  EXPECT_EQ((std::vector<std::string>{
                "KolvaneServer:" + std::to_string(unasked.size()) +
                    " unasked bytes from the server before a message: connecting afresh",
                "KolvaneServer:sending: " + kAcc}),
            TakeLinkTraces());
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ((std::vector<std::string>{kReg, kAcc}), result.connections);
}

// A reply is complete at its line feed, so a connection the server reset or
// ended after its reply is noticed before the next message, which goes out on
// a fresh connection instead of failing.
TEST_F(KolvaneServerTest, AConnectionResetAfterItsReplyIsReplacedBeforeTheNextMessage) {
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t17\n"), ScriptedServer::AwaitGo(),
                       ScriptedServer::Reset(), ScriptedServer::Accept(),
                       ScriptedServer::Receive(2)});
  Use(peer);
  ASSERT_NO_FATAL_FAILURE(RegisterExpecting(17));

  peer.Go();
  struct pollfd reset = {server.client->fd, 0, 0};  // waits for POLLERR / POLLHUP
  ASSERT_EQ(1, poll(&reset, 1, kWaitMs)) << "the reset did not arrive";
  TakeLinkTraces();

  std::unique_ptr<Error> error = Caught([&] { server.deleteJob(kDel); });
  EXPECT_EQ(nullptr, error) << (error ? error->message : "");
  EXPECT_EQ(std::vector<std::string>{"KolvaneServer:sending: " + kDel}, TakeLinkTraces());

  server.Save(kUnreg);
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ((std::vector<std::string>{kReg, kDel + kUnreg}), result.connections);
}

// The most bytes the kernel takes from a sender whose peer reads nothing: the
// sender's largest buffer and the receiver's largest window (the third field
// of tcp_wmem and tcp_rmem, in this network namespace); 0 when unknown.
size_t MostBytesInFlight() {
  size_t total = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream limits(path);
    size_t least = 0, usual = 0, most = 0;
    if (!(limits >> least >> usual >> most)) return 0;
    total += most;
  }
  return total;
}

// A server that resets the connection while a message is on its way fails
// the send itself: the hang-up check before the message saw a live
// connection. That connection is closed, and the next message opens a new
// one before it is traced and sent.
TEST_F(KolvaneServerTest, AFailedSendClosesTheConnectionAndTheNextMessageOpensANewOne) {
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive(),
                       ScriptedServer::Send("0\t17\n"), ScriptedServer::AwaitBytes(),
                       ScriptedServer::Reset(), ScriptedServer::Accept(),
                       ScriptedServer::Receive()});
  Use(peer);
  ASSERT_NO_FATAL_FAILURE(RegisterExpecting(17));
  TakeLinkTraces();

  // More than the kernel can hold while the server reads nothing, so the
  // send is still under way when the first bytes reach the server, which
  // then resets the connection.
  const size_t inFlight = MostBytesInFlight();
  ASSERT_GT(inFlight, 0u);
  const std::string huge = "ACC\t" + std::string(inFlight + (1 << 20), 'x') + "\n";
  std::unique_ptr<Error> error = Caught([&] { server.Save(huge); });
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(1, error->type);
  EXPECT_EQ("send", error->function);
  EXPECT_EQ("Socket::Save", error->caller);
  EXPECT_TRUE(error->code == ECONNRESET || error->code == EPIPE) << error->code;
  EXPECT_EQ(-1, server.client->fd) << "the failed connection is closed";
  const std::vector<std::string> traced = TakeLinkTraces();
  ASSERT_EQ(1u, traced.size());
  EXPECT_EQ(0u, traced[0].find("KolvaneServer:sending: ACC\txxx"));

  // What the link's connection is when the next message is traced.
  int tracedOn = -1;
  std::string tracedPeer;
  testhooks::ObserveTraceLines([&](const std::string& line) {
    if (line.find(":KolvaneServer:sending: ") == std::string::npos) return;
    tracedOn = server.client->fd;
    struct sockaddr_in other;
    socklen_t length = sizeof other;
    if (getpeername(server.client->fd, reinterpret_cast<struct sockaddr*>(&other), &length) == 0)
      tracedPeer = std::to_string(ntohs(other.sin_port));
  });
  std::unique_ptr<Error> next = Caught([&] { server.deleteJob(kDel); });
  testhooks::ObserveTraceLines(nullptr);
  EXPECT_EQ(nullptr, next) << (next ? next->message : "");
  EXPECT_NE(-1, tracedOn);
  EXPECT_EQ(peer.port(), tracedPeer) << "traced before the new connection was open";
  EXPECT_EQ(std::vector<std::string>{"KolvaneServer:sending: " + kDel}, TakeLinkTraces());

  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  // The reset connection's record holds only what the server read of it.
  EXPECT_EQ((std::vector<std::string>{kReg, kDel}), result.connections);
  EXPECT_EQ(0, result.unexpectedConnections);
}

TEST_F(KolvaneServerTest, SilentServerFailsTheExchangeAfterTheReplyTimeLimit) {
  ScriptedServer peer(
      {ScriptedServer::Accept(), ScriptedServer::Receive(), ScriptedServer::AwaitEnd(),
       ScriptedServer::Accept(), ScriptedServer::Receive(), ScriptedServer::AwaitEnd(),
       ScriptedServer::Accept(), ScriptedServer::Receive(), ScriptedServer::Send("0\t17\n")});
  Use(peer);
  server.replyReadTimeout = 1000;

  // Twice: the limit holds on every new connection, not only the first.
  for (int round = 0; round < 2; ++round) {
    std::string reg = kReg;
    long registrationId = 99;
    short status = 99;
    const steady_clock::time_point start = steady_clock::now();
    std::unique_ptr<Error> error = Caught([&] { server.Register(reg, registrationId, status); });
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    ASSERT_NE(nullptr, error) << "round " << round;
    EXPECT_EQ("recv", error->function);
    EXPECT_EQ("Socket::Read", error->caller);
    EXPECT_GE(took, 900) << "round " << round;
    EXPECT_LE(took, 2500) << "round " << round;
    EXPECT_EQ(-1, server.client->fd);
    EXPECT_EQ(99, status);
    EXPECT_EQ(99, registrationId);
  }
  std::string reg = kReg;
  long registrationId = 0;
  short status = -1;
  server.Register(reg, registrationId, status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(17, registrationId);

  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ((std::vector<std::string>{kReg, kReg, kReg}), result.connections);
}

TEST_F(KolvaneServerTest, NothingIsSentOrTracedWhileTheServerCannotBeReached) {
  // A private network namespace: nothing else listens on this port.
  constexpr int kPort = 7420;
  struct Case {
    std::string host;
    const char* message;  // nullptr: a name-resolution ErrorAI
    size_t reported;      // "connect" Errors handed to the reporting hook
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", kNoConnection, 1},
      {"1print", nullptr, 0},  // starts with a digit: taken as an address, which it is not
  };
  for (const Case& c : cases) {
    server.host = c.host;
    server.port = std::to_string(kPort);
    std::string reg = kReg;
    long registrationId = 99;
    short status = 99;
    std::unique_ptr<Error> error = Caught([&] { server.Register(reg, registrationId, status); });
    ASSERT_NE(nullptr, error) << c.host;
    if (c.message != nullptr) {
      EXPECT_EQ(c.message, error->message) << c.host;
    } else {
      EXPECT_NE(nullptr, dynamic_cast<ErrorAI*>(error.get())) << c.host;
      EXPECT_EQ("getaddrinfo", error->function) << c.host;
    }
    EXPECT_EQ(-1, server.client->fd) << c.host;
    EXPECT_EQ(std::vector<std::string>{}, TakeLinkTraces()) << c.host;
    const std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
    ASSERT_EQ(c.reported, reported.size()) << c.host;
    for (const std::unique_ptr<Error>& r : reported) {
      EXPECT_EQ("connect", r->function);
      EXPECT_EQ("Socket::Open", r->caller);
    }
  }

  // Once the server is there, the next message goes out and is traced.
  ScriptedServer peer({ScriptedServer::Accept(), ScriptedServer::Receive()}, kPort);
  server.host = "127.0.0.1";
  server.deleteJob(kDel);
  EXPECT_EQ(std::vector<std::string>{"KolvaneServer:sending: " + kDel}, TakeLinkTraces());
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(std::vector<std::string>{kDel}, result.connections);
}

// Whether another thread can take `lock` within the wait bound.
bool FreeForAnotherThread(CCriticalSection& lock) {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread([&lock, taken] {
    lock.Lock();
    lock.Unlock();
    taken->set_value();
  }).detach();
  return done.wait_for(milliseconds(kWaitMs)) == std::future_status::ready;
}

TEST_F(KolvaneServerTest, LockingLinkReleasesItsLockOnEveryPath) {
  ScriptedServer peer(
      {ScriptedServer::Accept(), ScriptedServer::Receive(), ScriptedServer::Send("0\t17\n"),
       ScriptedServer::Receive(), ScriptedServer::Send("0\t42\tok\n"), ScriptedServer::Receive(),
       ScriptedServer::Receive(), ScriptedServer::Send("0"), ScriptedServer::Close()});
  // Left behind if a lock is kept: a thread would still be waiting on it.
  auto locked = std::make_unique<KolvaneServer>(true);
  locked->host = "127.0.0.1";
  locked->port = peer.port();
  struct Path {
    const char* name;
    bool fails;
    std::function<void()> run;
  };
  std::string reg = kReg, acc = kAcc, text;
  long id = 0;
  short status = 0;
  const std::vector<Path> paths = {
      {"registration", false, [&] { locked->Register(reg, id, status); }},
      {"job", false, [&] { locked->AddClientJob(acc, id, status, text); }},
      {"deletion", false, [&] { locked->deleteJob(kDel); }},
      {"invalid reply", true, [&] { locked->Register(reg, id, status); }},
      {"no server", true,
       [&] {
         locked->port = "7421";
         locked->AddClientJob(acc, id, status, text);
       }},
      {"no server, deletion", true, [&] { locked->deleteJob(kDel); }},
  };
  for (const Path& path : paths) {
    std::unique_ptr<Error> error = Caught(path.run);
    EXPECT_EQ(path.fails, error != nullptr) << path.name;
    if (!FreeForAnotherThread(locked->lock)) {
      ADD_FAILURE() << "the lock is still held after: " << path.name;
      static_cast<void>(locked.release());
      return;
    }
  }
  const ScriptedServer::Result result = peer.Finish();
  EXPECT_EQ("", result.failure);
  EXPECT_EQ(std::vector<std::string>{kReg + kAcc + kDel + kReg}, result.connections);
}

}  // namespace

namespace {

// A raw peer for the bounds: accepts one connection on a loopback port,
// reads the message, then runs `play` on the connection until it returns or
// the client goes away.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int)> play, int backlog = 4) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "test peer cannot listen: " << strerror(errno);
    port = std::to_string(ntohs(address.sin_port));
    if (play) thread = std::thread([this, play] {
      struct pollfd one = {listener, POLLIN, 0};
      if (poll(&one, 1, kWaitMs) != 1) return;
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char chunk[4096];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        struct pollfd in = {connection, POLLIN, 0};
        if (poll(&in, 1, kWaitMs) != 1) break;
        const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
      play(connection);
      close(connection);
    });
  }
  ~RawPeer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }

  int listener = -1;
  std::string port;
  std::thread thread;
};

long long Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

TEST(KolvaneServerReplyTest, AShortRegistrationReplyIsCompleteAtItsLineFeed) {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  RawPeer peer([finished](int connection) {
    send(connection, "0\n", 2, MSG_NOSIGNAL);
    finished.wait_for(milliseconds(kWaitMs));
  });
  KolvaneServer server(false);
  server.host = "127.0.0.1";
  server.port = peer.port;
  std::string message = kReg;
  long id = 99;
  short status = 9;
  std::unique_ptr<Error> error = Caught([&] { server.Register(message, id, status); });
  done.set_value();
  EXPECT_EQ(nullptr, error) << (error ? error->message : "");
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, id) << "the missing identifier is empty: not registered";
}

TEST(KolvaneServerReplyTest, AShortReplyIsCompleteAtItsLineFeed) {
  // The server keeps the connection open after "0\t77\n": nothing more comes.
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  RawPeer peer([finished](int connection) {
    send(connection, "0\t77\n", 5, MSG_NOSIGNAL);
    finished.wait_for(milliseconds(kWaitMs));
  });
  KolvaneServer server(false);
  server.host = "127.0.0.1";
  server.port = peer.port;
  server.replyReadTimeout = 5000;
  std::string message = kAcc;
  std::string text = "earlier";
  long jobId = 0;
  short status = 9;
  const steady_clock::time_point start = steady_clock::now();
  std::unique_ptr<Error> error = Caught([&] { server.AddClientJob(message, jobId, status, text); });
  EXPECT_LT(Since(start), 2000) << "no wait for a third field past the line feed";
  done.set_value();
  EXPECT_EQ(nullptr, error) << (error ? error->message : "");
  EXPECT_EQ(0, status);
  EXPECT_EQ(77, jobId);
  EXPECT_EQ("", text) << "a field the reply lacks is empty";
}

TEST(KolvaneServerReplyTest, AReplyWithoutLineFeedIsBoundedInSize) {
  // The server streams bytes without a line feed for as long as it can.
  RawPeer peer([](int connection) {
    const std::string chunk(4096, 'x');
    const steady_clock::time_point start = steady_clock::now();
    while (Since(start) < kWaitMs &&
           send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  KolvaneServer server(false);
  server.host = "127.0.0.1";
  server.port = peer.port;
  server.replyReadTimeout = 30000;
  std::string message = kReg;
  long id = 99;
  short status = 99;
  const steady_clock::time_point start = steady_clock::now();
  std::unique_ptr<Error> error = Caught([&] { server.Register(message, id, status); });
  EXPECT_LT(Since(start), 5000);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kInvalidReply, error->message);
  EXPECT_EQ(-1, server.client->fd) << "the connection is closed";
  EXPECT_LE(server.client->buffer.size(), KolvaneServer::kMaxReplyBytes + 4096);
  EXPECT_EQ(99, status);
}

TEST(KolvaneServerReplyTest, TheReplyTimeLimitHoldsForTheWholeReply) {
  // One byte every 100 ms, never a line feed: each receive is quick, the
  // reply never ends.
  RawPeer peer([](int connection) {
    const steady_clock::time_point start = steady_clock::now();
    while (Since(start) < kWaitMs && send(connection, "1", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(milliseconds(100));  // the trickle's pace, not a wait
  });
  KolvaneServer server(false);
  server.host = "127.0.0.1";
  server.port = peer.port;
  server.replyReadTimeout = 1000;
  std::string message = kReg;
  long id = 99;
  short status = 99;
  const steady_clock::time_point start = steady_clock::now();
  std::unique_ptr<Error> error = Caught([&] { server.Register(message, id, status); });
  const long long took = Since(start);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("recv", error->function);
  EXPECT_EQ("Socket::Read", error->caller);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(-1, server.client->fd);
}

TEST(KolvaneServerReplyTest, ConnectingIsBoundedInTime) {
  // A listener whose accept queue is full drops further connection
  // attempts, as an address that drops packets does.
  RawPeer peer(nullptr, 0);
  std::vector<int> fillers;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(peer.port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  KolvaneServer server(false);
  server.host = "127.0.0.1";
  server.port = peer.port;
  server.connectTimeout = 1000;
  testhooks::TakeReported();
  std::string message = kReg;
  long id = 99;
  short status = 99;
  const steady_clock::time_point start = steady_clock::now();
  std::unique_ptr<Error> error = Caught([&] { server.Register(message, id, status); });
  const long long took = Since(start);
  for (const int fd : fillers) close(fd);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kNoConnection, error->message);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ(ETIMEDOUT, reported[0]->code);
}

}  // namespace
