#include "ConnectionStream.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConnectionFilter.h"
#include "Error.h"
#include "Queue.h"
#include "SocketTestUtil.h"
#include "TCPServer.h"

namespace {

// Listening sockets announced by the listen(2) below.
struct Listening {
  std::mutex guard;
  std::condition_variable announced;
  std::vector<std::pair<int, int>> sockets;  // descriptor, port
};

Listening& Listeners() {
  static Listening listening;
  return listening;
}

void Announce(int fd) {
  const int port = sockettest::PortOf(fd);
  Listening& listening = Listeners();
  std::lock_guard<std::mutex> hold(listening.guard);
  listening.sockets.emplace_back(fd, port);
  listening.announced.notify_all();
}

}  // namespace

// The accept loop opens its listening socket inside listen() and shows that
// only in a trace line. So that a test can wait for it without polling, this
// program provides listen(2) itself: each call goes on to the next definition
// (the C library's, or a sanitizer's interceptor in front of it), and a
// socket that now listens is announced. It also tells the test which
// descriptor to shut down to end the loop.
extern "C" int listen(int fd, int backlog) noexcept {
  using Listen = int (*)(int, int);
  static const Listen next = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
  const int result = next(fd, backlog);
  if (result == 0) Announce(fd);
  return result;
}

namespace {

// Failures that accept4 below plays before it lets a call through: each
// entry is an errno to fail with, or 0 for one real accept.
struct AcceptPlan {
  std::mutex guard;
  std::vector<int> steps;
  std::vector<std::chrono::steady_clock::time_point> failedAt;
};

AcceptPlan& Plan() {
  static AcceptPlan* plan = new AcceptPlan;
  return *plan;
}

}  // namespace

// Fault injection at the accept loop's one system call.
extern "C" int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  using Accept = int (*)(int, struct sockaddr*, socklen_t*, int);
  static const Accept next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
  {
    AcceptPlan& plan = Plan();
    std::lock_guard<std::mutex> hold(plan.guard);
    if (!plan.steps.empty()) {
      const int code = plan.steps.front();
      plan.steps.erase(plan.steps.begin());
      if (code != 0) {
        plan.failedAt.push_back(std::chrono::steady_clock::now());
        errno = code;
        return -1;
      }
    }
  }
  return next(fd, address, length, flags);
}

namespace {

using kvlib::network::socket::ConnectionStream;
using sockettest::ConnectTo;
using sockettest::kWaitMs;
using sockettest::SendAll;
using sockettest::TakeTraces;

constexpr int kPort = 7030;
constexpr std::chrono::milliseconds kWait(kWaitMs);

// Forgets every announcement so far: the next one expected is the stream's.
void ForgetListening() {
  std::lock_guard<std::mutex> hold(Listeners().guard);
  Listeners().sockets.clear();
}

// The descriptor that starts listening on `port` (bounded wait), or -1.
int WaitListening(int port) {
  Listening& listening = Listeners();
  std::unique_lock<std::mutex> hold(listening.guard);
  int fd = -1;
  listening.announced.wait_for(hold, kWait, [&] {
    for (const auto& socket : listening.sockets)
      if (socket.second == port) fd = socket.first;
    return fd != -1;
  });
  return fd;
}

// Streams that cannot be destroyed safely because a thread of a failed test
// may still use them; kept reachable for the life of the program.
std::vector<ConnectionStream*>& Abandoned() {
  static std::vector<ConnectionStream*>* abandoned = new std::vector<ConnectionStream*>;
  return *abandoned;
}

class ConnectionStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = new ConnectionStream;
    stream->port = kPort;
    testhooks::TakeReported();
    TakeTraces();
  }

  void TearDown() override {
    if (loop.joinable()) StopListening();
    if (safeToDelete)
      delete stream;
    else
      Abandoned().push_back(stream);
  }

  // Runs listen on a thread of its own, as the programs do, and returns once
  // the port listens.
  void StartListening() {
    ForgetListening();
    std::packaged_task<Error*()> task([s = stream]() -> Error* {
      try {
        s->listen();
      } catch (Error* error) {
        return error;
      }
      return nullptr;
    });
    ended = task.get_future();
    loop = std::thread(std::move(task));
    listener = WaitListening(kPort);
    ASSERT_GE(listener, 0) << "the accept loop never listened";
  }

  // Ends the accept loop the one way it ends: its accept fails. Shutting the
  // listening socket down wakes the waiting accept with EINVAL. Returns what
  // listen threw.
  std::unique_ptr<Error> StopListening() {
    shutdown(listener, SHUT_RD);
    if (ended.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the accept loop did not end";
      loop.detach();
      safeToDelete = false;
      return nullptr;
    }
    loop.join();
    return std::unique_ptr<Error>(ended.get());
  }

  // next() on a thread of its own, so that a stream that never delivers fails
  // the test instead of hanging it.
  std::future<Socket*> NextAsync() {
    auto task = std::make_shared<std::packaged_task<Socket*()>>([s = stream] { return s->next(); });
    std::future<Socket*> taken = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return taken;
  }
  std::unique_ptr<Socket> Await(std::future<Socket*>& taken) {
    if (taken.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "next did not return";
      safeToDelete = false;
      return nullptr;
    }
    return std::unique_ptr<Socket>(taken.get());
  }
  std::unique_ptr<Socket> Next() {
    std::future<Socket*> taken = NextAsync();
    return Await(taken);
  }

  // Waits (bounded) until `count` connections are queued, leaving them so.
  bool WaitUntilQueued(int count) {
    int counted = 0;
    while (counted < count && stream->event.Wait(kWaitMs)) ++counted;
    for (int i = 0; i < counted; ++i) stream->event.Set();
    return counted == count;
  }

  // The first bytes that arrive on `socket`.
  static std::string FirstBytes(Socket& socket) {
    sockettest::LimitReceive(socket.fd, kWaitMs);
    socket.Clear();
    socket.Read();
    return socket.buffer;
  }

  ConnectionStream* stream = nullptr;
  std::thread loop;
  std::future<Error*> ended;
  int listener = -1;
  bool safeToDelete = true;
};

// Three clients connect (each says who it is) before anyone asks: next hands
// them out in the order they were accepted. The loop traces each step.
TEST_F(ConnectionStreamTest, HandsOutConnectionsInTheOrderTheyWereAccepted) {
  StartListening();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectTo("127.0.0.1", kPort));
    ASSERT_GE(clients.back(), 0) << strerror(-clients.back());
    SendAll(clients.back(), std::string(1, static_cast<char>('A' + i)));
    ASSERT_TRUE(WaitUntilQueued(i + 1));
  }
  // The listener is made, then each connection is announced and adopted.
  std::vector<std::string> expected = {"Socket:create", "ConnectionStream:waiting connection"};
  std::vector<std::unique_ptr<Socket>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(Next());
    ASSERT_NE(nullptr, served.back());
    EXPECT_EQ(std::string(1, static_cast<char>('A' + i)), FirstBytes(*served.back()));
    expected.push_back("ConnectionStream:queueing new connection");
    expected.push_back("Socket:attach: " + std::to_string(served.back()->fd));
    expected.push_back("ConnectionStream:waiting connection");
  }
  std::vector<std::string> traces = TakeTraces();
  // The loop may not yet have come round to its last "waiting" line.
  if (traces.size() + 1 == expected.size()) expected.pop_back();
  EXPECT_EQ(expected, traces);
  for (int client : clients) close(client);
}

TEST_F(ConnectionStreamTest, NextWaitsForAConnection) {
  StartListening();
  std::future<Socket*> taken = NextAsync();
  EXPECT_EQ(std::future_status::timeout, taken.wait_for(std::chrono::milliseconds(200)))
      << "next returned with nothing queued";
  const int client = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(client, 0) << strerror(-client);
  SendAll(client, "Z");
  std::unique_ptr<Socket> served = Await(taken);
  ASSERT_NE(nullptr, served);
  EXPECT_EQ("Z", FirstBytes(*served));
  close(client);
}

// A peer that hangs up at once is queued like any other; the serving side
// learns of the end when it reads.
TEST_F(ConnectionStreamTest, APeerThatClosesAtOnceIsStillHandedOut) {
  StartListening();
  const int client = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(client, 0) << strerror(-client);
  close(client);
  std::unique_ptr<Socket> served = Next();
  ASSERT_NE(nullptr, served);
  sockettest::LimitReceive(served->fd, kWaitMs);
  EXPECT_FALSE(served->Read());
  EXPECT_FALSE(served->readable);
  CString field("unchanged");
  EXPECT_FALSE(served->GetIdentifier(field));
  EXPECT_EQ("unchanged", field);
}

// Connections nobody took are closed with the stream: each is destroyed and
// closed (traced), and each peer sees the end.
TEST_F(ConnectionStreamTest, DestroyingTheStreamClosesTheConnectionsStillQueued) {
  StartListening();
  const int first = ConnectTo("127.0.0.1", kPort);
  const int second = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntilQueued(2));
  std::unique_ptr<Error> stopped = StopListening();
  ASSERT_NE(nullptr, stopped);

  std::vector<int> queued;
  {
    CCriticalSection::Scope hold(stream->lock);
    for (Socket* socket : stream->items) queued.push_back(socket->fd);
  }
  ASSERT_EQ(2u, queued.size());
  TakeTraces();
  delete stream;
  stream = nullptr;
  EXPECT_EQ(
      (std::vector<std::string>{"Socket:destroy", "Socket:closing: " + std::to_string(queued[0]),
                                "Socket:destroy", "Socket:closing: " + std::to_string(queued[1])}),
      TakeTraces());
  EXPECT_TRUE(sockettest::SeesEndOfStream(first));
  EXPECT_TRUE(sockettest::SeesEndOfStream(second));
  close(first);
  close(second);
}

// A failed accept ends the loop with "accept" from "M259", and the listening
// socket goes with it: the port refuses from then on.
TEST_F(ConnectionStreamTest, AFailedAcceptEndsTheLoopAndClosesTheListener) {
  StartListening();
  TakeTraces();
  std::unique_ptr<Error> stopped = StopListening();
  ASSERT_NE(nullptr, stopped);
  EXPECT_EQ(1, stopped->type);
  EXPECT_EQ("accept", stopped->function);
  EXPECT_EQ("M259", stopped->caller);
  EXPECT_EQ(EINVAL, stopped->code);
  EXPECT_EQ(
      (std::vector<std::string>{"Socket:destroy", "Socket:closing: " + std::to_string(listener)}),
      TakeTraces("Socket"));
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.1", kPort));
  EXPECT_EQ(nullptr, stream->Pop());
}

// StopAccepting (the agent's stop) ends the loop as asked, without an
// error: new connections are refused, and those already queued stay queued
// for whoever serves them.
TEST_F(ConnectionStreamTest, StopAcceptingEndsTheLoopWithoutAnErrorAndKeepsTheQueue) {
  StartListening();
  const int queued = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(queued, 0);
  ASSERT_TRUE(WaitUntilQueued(1));
  stream->StopAccepting();
  ASSERT_EQ(std::future_status::ready, ended.wait_for(kWait)) << "the accept loop did not end";
  loop.join();
  EXPECT_EQ(nullptr, ended.get());
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.1", kPort));
  std::unique_ptr<Socket> served(stream->Pop());
  EXPECT_NE(nullptr, served);
  EXPECT_TRUE(testhooks::TakeReported().empty());
  close(queued);
}

TEST_F(ConnectionStreamTest, APortHeldElsewhereFailsInBindAndAcceptsNothing) {
  TCPServer holder;
  holder.Open(kPort);
  std::unique_ptr<Error> error;
  try {
    stream->listen();
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("bind", error->function);
  EXPECT_EQ("TCPServer::Open", error->caller);
  EXPECT_EQ(EADDRINUSE, error->code);
  EXPECT_EQ(0u, sockettest::TakeTraces("ConnectionStream").size());
  EXPECT_EQ(nullptr, stream->Pop());
}

// The stream serves the loopback address unless told otherwise.
TEST_F(ConnectionStreamTest, ServesLoopbackOnly) {
  StartListening();
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.2", kPort));
  const int client = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(client, 0) << strerror(-client);
  SendAll(client, "L");
  std::unique_ptr<Socket> served = Next();
  ASSERT_NE(nullptr, served);
  EXPECT_EQ("L", FirstBytes(*served));
  close(client);
}

// Failures of accept that pass: each burst is reported once, every failure
// is followed by the pause (no busy loop), and accepting goes on.
class PassingAcceptFailureTest : public ConnectionStreamTest,
                                 public testing::WithParamInterface<int> {};

TEST_P(PassingAcceptFailureTest, IsReportedOncePerBurstAndAcceptingGoesOn) {
  const int code = GetParam();
  stream->acceptPauseMs = 50;
  {
    std::lock_guard<std::mutex> hold(Plan().guard);
    Plan().steps = {code, code, code, 0, code, code, 0};
    Plan().failedAt.clear();
  }
  StartListening();
  for (int round = 1; round <= 2; ++round) {
    const int client = ConnectTo("127.0.0.1", kPort);
    ASSERT_GE(client, 0) << strerror(-client);
    SendAll(client, std::to_string(round));
    std::unique_ptr<Socket> served = Next();
    ASSERT_NE(nullptr, served) << "round " << round;
    EXPECT_EQ(std::to_string(round), FirstBytes(*served));
    close(client);
  }
  std::vector<std::unique_ptr<Error>> reported = testhooks::TakeReported();
  ASSERT_EQ(2u, reported.size()) << "one report per burst";
  for (const std::unique_ptr<Error>& error : reported) {
    EXPECT_EQ("accept", error->function);
    EXPECT_EQ("M259", error->caller);
    EXPECT_EQ(code, error->code);
  }
  std::lock_guard<std::mutex> hold(Plan().guard);
  ASSERT_EQ(5u, Plan().failedAt.size());
  for (size_t i : {1u, 2u, 4u})
    EXPECT_GE(Plan().failedAt[i] - Plan().failedAt[i - 1], std::chrono::milliseconds(50))
        << "no pause before failure " << i;
}

INSTANTIATE_TEST_SUITE_P(Errors, PassingAcceptFailureTest,
                         testing::Values(ECONNABORTED, EINTR, EPROTO, EPERM, EMFILE, ENFILE,
                                         ENOBUFS, ENOMEM));

// Any other failure of accept still ends the loop.
TEST_F(ConnectionStreamTest, AnotherAcceptFailureStillEndsTheLoop) {
  {
    std::lock_guard<std::mutex> hold(Plan().guard);
    Plan().steps = {EBADF};
  }
  std::unique_ptr<Error> error;
  try {
    stream->listen();
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("accept", error->function);
  EXPECT_EQ(EBADF, error->code);
  EXPECT_TRUE(testhooks::TakeReported().empty());
}

// A filter that refuses the first connection and admits the rest, and has a
// summary due once, at once.
class RefuseFirst : public ConnectionFilter {
 public:
  bool Admit(int fd) override {
    std::lock_guard<std::mutex> hold(guard);
    asked.push_back(fd);
    return asked.size() > 1;
  }
  int DueInMs() override {
    std::lock_guard<std::mutex> hold(guard);
    return dueCalls == 0 ? 0 : -1;
  }
  void Due() override {
    std::lock_guard<std::mutex> hold(guard);
    ++dueCalls;
    changed.notify_all();
  }
  std::mutex guard;
  std::condition_variable changed;
  std::vector<int> asked;
  int dueCalls = 0;
};

// A refused connection never reaches the queue: closed at once, no byte
// read or written, no trace line; the admitted one is handed out. A summary
// that falls due while nobody connects is given its turn.
TEST_F(ConnectionStreamTest, AFilterRefusesBeforeTheQueue) {
  RefuseFirst filter;
  stream->filter = &filter;
  StartListening();
  {
    std::unique_lock<std::mutex> hold(filter.guard);
    ASSERT_TRUE(filter.changed.wait_for(hold, kWait, [&] { return filter.dueCalls == 1; }));
  }
  TakeTraces();
  const int refused = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(refused, 0) << strerror(-refused);
  SendAll(refused, "R");
  EXPECT_TRUE(sockettest::SeesEndOfStream(refused)) << "closed without a reply";
  const int admitted = ConnectTo("127.0.0.1", kPort);
  ASSERT_GE(admitted, 0) << strerror(-admitted);
  SendAll(admitted, "A");
  std::unique_ptr<Socket> served = Next();
  ASSERT_NE(nullptr, served);
  EXPECT_EQ("A", FirstBytes(*served));
  EXPECT_EQ(nullptr, stream->Pop()) << "the refused one was never queued";
  size_t queued = 0;
  size_t attached = 0;
  for (const std::string& line : TakeTraces()) {
    if (line == "ConnectionStream:queueing new connection") ++queued;
    if (line.compare(0, 14, "Socket:attach:") == 0) ++attached;
  }
  EXPECT_EQ(1u, queued);
  EXPECT_EQ(1u, attached);
  close(refused);
  close(admitted);
  // The loop uses the filter until it ends.
  StopListening();
}

TEST(QueueTest, HandsOutInOrderAndCountsWhatIsQueued) {
  Queue<int*> queue;
  int entries[3];
  EXPECT_EQ(nullptr, queue.Pop());
  for (int& entry : entries) queue.Push(&entry);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.event.Wait(0));
  EXPECT_FALSE(queue.event.Wait(0)) << "the count must equal the entries put in";
  for (int& entry : entries) EXPECT_EQ(&entry, queue.Pop());
  EXPECT_EQ(nullptr, queue.Pop());
}

// A producer and a consumer at once: nothing lost, nothing reordered.
TEST(QueueTest, KeepsTheOrderBetweenThreads) {
  constexpr int kCount = 2000;
  static int entries[kCount];
  Queue<int*> queue;
  std::thread producer([&] {
    for (int& entry : entries) queue.Push(&entry);
  });
  int taken = 0;
  for (; taken < kCount && queue.event.Wait(kWaitMs); ++taken) {
    if (queue.Pop() != &entries[taken]) {
      ADD_FAILURE() << "entry " << taken << " out of order";
      break;
    }
  }
  producer.join();
  EXPECT_EQ(kCount, taken);
  EXPECT_EQ(nullptr, queue.Pop());
}

}  // namespace
