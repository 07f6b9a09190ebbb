#include "EPoll.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Error.h"
#include "Hooks.h"
#include "SocketTestUtil.h"
#include "TCPServer.h"
#include "Thread.h"

namespace {

using sockettest::kWaitMs;
using sockettest::SendAll;
using sockettest::TakeTraces;

// The Waiter thread runs for the life of the program, so the EPoll it serves
// must too: made once, never destroyed, reachable through this pointer.
EPoll& Poller() {
  static EPoll* poller = [] {
    EPoll* made = new EPoll;
    made->OpenWaiter(16);
    return made;
  }();
  return *poller;
}

// The next socket the poller queues, waiting at most kWaitMs; the caller owns
// it. nullptr if none came.
Socket* NextReady(EPoll& poller) {
  if (!poller.ready.event.Wait(kWaitMs)) return nullptr;
  return poller.ready.Pop();
}

// A connection whose served end is a heap Socket, as the accept loop makes
// them (the test deletes it unless the poller does); the test speaks for
// `peer`.
struct Connection {
  Socket* socket;
  int peer;
};

Connection Connect() {
  int accepted, peer;
  std::tie(accepted, peer) = sockettest::TcpPair();
  return {new Socket(accepted), peer};
}

// Returns once the Waiter has handled every event that was pending when the
// call began. A sentinel connection is made ready three times in turn, each
// time only after the previous round was queued: a later round can only be
// reported by a later epoll_wait, which begins once everything reported with
// the earlier round has been handled. Whatever else is queued meanwhile is
// returned; the caller owns it.
Connection& Sentinel() {
  static Connection sentinel = [] {
    Connection made = Connect();
    sockettest::LimitReceive(made.socket->fd, kWaitMs);
    return made;
  }();
  return sentinel;
}

std::vector<Socket*> Settle() {
  Connection& sentinel = Sentinel();
  std::vector<Socket*> others;
  for (int round = 0; round < 3; ++round) {
    Poller().Add(sentinel.socket, EPOLLIN);
    SendAll(sentinel.peer, "s");
    for (;;) {
      Socket* queued = NextReady(Poller());
      if (queued == nullptr) {
        ADD_FAILURE() << "the sentinel was not queued";
        return others;
      }
      if (queued == sentinel.socket) break;
      others.push_back(queued);
    }
    sentinel.socket->Clear();
    EXPECT_TRUE(sentinel.socket->Read());
  }
  return others;
}

class EPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poller();
    Sentinel();
    testhooks::TakeReported();
    TakeTraces();
  }
  void TearDown() override {
    EXPECT_EQ(nullptr, Poller().ready.Pop()) << "something was left queued";
    EXPECT_TRUE(testhooks::TakeReported().empty()) << "the Waiter reported an Error";
  }
};

// One event per registration: the socket is queued once, and further data
// queues it again only after it has been added again.
TEST_F(EPollTest, DataQueuesAWatchedSocketOnce) {
  Connection c = Connect();
  Poller().Add(c.socket, EPOLLIN);
  SendAll(c.peer, "1");
  Socket* queued = NextReady(Poller());
  ASSERT_EQ(c.socket, queued);
  EXPECT_TRUE(queued->readable);
  EXPECT_FALSE(queued->readAgain);

  SendAll(c.peer, "2");
  ASSERT_TRUE(sockettest::WaitReadable(c.socket->fd));
  EXPECT_TRUE(Settle().empty()) << "queued again without being added again";
  EXPECT_EQ(nullptr, Poller().ready.Pop());

  Poller().Add(c.socket, EPOLLIN);
  ASSERT_EQ(c.socket, NextReady(Poller()));
  sockettest::LimitReceive(c.socket->fd, kWaitMs);
  EXPECT_TRUE(c.socket->Read());
  EXPECT_EQ("12", c.socket->buffer);
  delete c.socket;
  close(c.peer);
}

TEST_F(EPollTest, DataOnTwoSocketsQueuesBoth) {
  Connection a = Connect();
  Connection b = Connect();
  Poller().Add(a.socket, EPOLLIN);
  Poller().Add(b.socket, EPOLLIN);
  SendAll(a.peer, "a");
  SendAll(b.peer, "b");
  std::vector<Socket*> queued = {NextReady(Poller()), NextReady(Poller())};
  std::sort(queued.begin(), queued.end());
  std::vector<Socket*> expected = {a.socket, b.socket};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, queued);
  delete a.socket;
  delete b.socket;
  close(a.peer);
  close(b.peer);
}

// The consumer of a queued socket never waits for bytes that have not come:
// GetIdentifier reads once (the event said there was input), takes the
// complete fields and then gives up on the incomplete one. The receive limit
// only turns a fault into a failure instead of a hang.
TEST_F(EPollTest, AQueuedSocketIsReadAtMostOnce) {
  Connection c = Connect();
  Poller().Add(c.socket, EPOLLIN);
  SendAll(c.peer, "ACC\tx\nDE");
  Socket* queued = NextReady(Poller());
  ASSERT_EQ(c.socket, queued);
  sockettest::LimitReceive(queued->fd, kWaitMs);
  CString field;
  EXPECT_TRUE(queued->GetIdentifier(field));
  EXPECT_EQ("ACC", field);
  EXPECT_TRUE(queued->GetIdentifier(field));
  EXPECT_EQ("x", field);
  field = "unchanged";
  EXPECT_FALSE(queued->GetIdentifier(field));
  EXPECT_EQ("unchanged", field);
  EXPECT_EQ(6, queued->pos);
  EXPECT_FALSE(queued->readable);
  delete queued;
  close(c.peer);
}

enum class HangUp { kClose, kReset };

struct HangUpCase {
  const char* name;
  bool tcp;
  EPoll::Events watched;
  HangUp how;
  uint32_t reported;  // bits the event must carry
};

void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }

class EPollHangUpTest : public EPollTest, public ::testing::WithParamInterface<HangUpCase> {};

// A hang-up or error event deletes the socket (which closes it) instead of
// queueing it, with the event bits in the trace.
TEST_P(EPollHangUpTest, DeletesTheSocketWithoutQueueingIt) {
  int own, peer;
  std::tie(own, peer) = GetParam().tcp ? sockettest::TcpPair() : sockettest::UnixPair();
  // Another descriptor for the same connection, to see from outside when
  // the kernel has taken the hang-up in.
  const int probe = dup(own);
  Socket* socket = new Socket(own);
  Poller().Add(socket, GetParam().watched);
  TakeTraces();

  if (GetParam().how == HangUp::kReset) {
    const struct linger abort = {1, 0};
    ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  }
  close(peer);
  ASSERT_TRUE(sockettest::WaitReadable(probe));
  EXPECT_TRUE(Settle().empty()) << "a hung-up socket was queued";

  const std::vector<std::string> traces = TakeTraces();
  ASSERT_EQ(3u, traces.size()) << ::testing::PrintToString(traces);
  const std::string prefix = "Epoll:error event: ";
  ASSERT_EQ(0u, traces[0].find(prefix)) << traces[0];
  const unsigned long bits = std::strtoul(traces[0].c_str() + prefix.size(), nullptr, 10);
  EXPECT_EQ(GetParam().reported, bits & GetParam().reported) << traces[0];
  EXPECT_EQ("Socket:destroy", traces[1]);
  EXPECT_EQ("Socket:closing: " + std::to_string(own), traces[2]);
  close(probe);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, EPollHangUpTest,
    ::testing::Values(HangUpCase{"UnixPeerCloses", false, EPOLLIN, HangUp::kClose, EPOLLHUP},
                      HangUpCase{"TcpPeerResets", true, EPOLLIN, HangUp::kReset,
                                 EPOLLHUP | EPOLLERR},
                      HangUpCase{"TcpPeerClosesWatchedForHangUp", true, EPOLLIN | EPOLLRDHUP,
                                 HangUp::kClose, EPOLLRDHUP}),
    [](const ::testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

// A TCP peer's orderly close is only input to a socket watched for input
// alone (the kernel raises no hang-up bit for it): the socket is queued and
// its consumer reads the end of the stream.
TEST_F(EPollTest, AnOrderlyCloseWatchedForInputOnlyReachesTheConsumer) {
  Connection c = Connect();
  Poller().Add(c.socket, EPOLLIN);
  close(c.peer);
  Socket* queued = NextReady(Poller());
  ASSERT_EQ(c.socket, queued);
  EXPECT_TRUE(queued->readable);
  sockettest::LimitReceive(queued->fd, kWaitMs);
  EXPECT_FALSE(queued->Read());
  delete queued;
}

struct BitsCase {
  const char* name;
  unsigned int events;
  bool readable;
  bool writable;
};

void PrintTo(const BitsCase& c, std::ostream* out) { *out << c.name; }

class EPollOnDataTest : public EPollTest, public ::testing::WithParamInterface<BitsCase> {};

// The event bits reach the consumer as the socket's readable and writable
// flags, and the registration is gone once the event is handled. The socket
// is registered for no event, so that only this call reports one.
TEST_P(EPollOnDataTest, TurnsTheEventBitsIntoTheSocketFlags) {
  Connection c = Connect();
  c.socket->readable = !GetParam().readable;
  c.socket->writable = !GetParam().writable;
  Poller().Add(c.socket, 0);
  Poller().OnData(c.socket, GetParam().events);
  ASSERT_EQ(c.socket, Poller().ready.Pop());
  EXPECT_EQ(GetParam().readable, c.socket->readable);
  EXPECT_EQ(GetParam().writable, c.socket->writable);
  std::unique_ptr<Error> error;
  try {
    Poller().Delete(*c.socket);
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  EXPECT_NE(nullptr, error) << "the socket was still registered";
  EXPECT_TRUE(Poller().ready.event.Wait(0));
  delete c.socket;
  close(c.peer);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EPollOnDataTest,
    ::testing::Values(BitsCase{"Input", EPOLLIN, true, false},
                      BitsCase{"UrgentInput", EPOLLPRI, true, false},
                      BitsCase{"OutputOnly", EPOLLOUT, false, true},
                      BitsCase{"InputAndOutput", EPOLLIN | EPOLLOUT, true, true}),
    [](const ::testing::TestParamInfo<BitsCase>& info) { return info.param.name; });

TEST_F(EPollTest, AddingTwiceOrDeletingAnUnwatchedSocketFails) {
  Connection c = Connect();
  Poller().Add(c.socket, 0);
  std::unique_ptr<Error> added;
  try {
    Poller().Add(c.socket, 0);
  } catch (Error* thrown) {
    added.reset(thrown);
  }
  ASSERT_NE(nullptr, added);
  EXPECT_EQ("epoll_ctl", added->function);
  EXPECT_EQ("EPoll::Add", added->caller);
  EXPECT_EQ(EEXIST, added->code);

  Poller().Delete(*c.socket);
  std::unique_ptr<Error> deleted;
  try {
    Poller().Delete(*c.socket);
  } catch (Error* thrown) {
    deleted.reset(thrown);
  }
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ("epoll_ctl", deleted->function);
  EXPECT_EQ("EPoll::Delete", deleted->caller);
  EXPECT_EQ(ENOENT, deleted->code);
  delete c.socket;
  close(c.peer);
}

// Open's accept loop never returns; it runs on a thread of its own, and it
// and its listener live, like the Waiter, as long as the program.
struct AcceptLoop {
  EPoll poller;
  TCPServer listener;
};

void* RunAcceptLoop(void* argument) {
  AcceptLoop* loop = static_cast<AcceptLoop*>(argument);
  try {
    loop->poller.Open(loop->listener, 16);
  } catch (Error* error) {
    Kolvane::Report(error);
  }
  return nullptr;
}

// Each accepted connection is watched for input and queued when its first
// bytes arrive, ready to be read without blocking.
TEST(EPollOpenTest, WatchesEveryAcceptedConnection) {
  constexpr int kPort = 7040;
  testhooks::TakeReported();
  static AcceptLoop* loop = [] {
    AcceptLoop* started = new AcceptLoop;
    started->listener.Open(kPort);
    Thread accepting;
    accepting.Open(&RunAcceptLoop, started);
    return started;
  }();

  std::vector<int> clients;
  for (const char* message : {"ACC\tone\n", "ACC\ttwo\n"}) {
    clients.push_back(sockettest::ConnectTo("127.0.0.1", kPort));
    ASSERT_GE(clients.back(), 0);
    SendAll(clients.back(), message);
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i < clients.size(); ++i) {
    std::unique_ptr<Socket> queued(NextReady(loop->poller));
    ASSERT_NE(nullptr, queued);
    EXPECT_FALSE(queued->readAgain);
    sockettest::LimitReceive(queued->fd, kWaitMs);
    CString field;
    EXPECT_TRUE(queued->GetIdentifier(field));
    EXPECT_EQ("ACC", field);
    EXPECT_TRUE(queued->GetIdentifier(field));
    seen.push_back(field);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), seen);
  EXPECT_TRUE(testhooks::TakeReported().empty());
  for (int client : clients) close(client);
}

}  // namespace
