#include "NotificationServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peer.h"
#include "Socket.h"
#include "TestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shown {
  std::string summary;
  std::string body;
  std::string icon;
  bool operator==(const Shown& other) const {
    return summary == other.summary && body == other.body && icon == other.icon;
  }
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << "{" << shown.summary << "|" << shown.body << "|" << shown.icon << "}";
}

// The serving logic with libnotify replaced by a record of what would have
// been shown.
class RecordingServer : public NotificationServer {
 public:
  RecordingServer() : NotificationServer(0) {}
  std::vector<Shown> shown;

 protected:
  bool Show(const char* summary, const char* body, const char* icon) override {
    shown.push_back(Shown{summary, body, icon});
    return true;
  }
};

// Connections are made here and queued on the server's stream as its
// listener would queue them, so each test decides exactly what is waiting
// when it calls ServeOne.
class NotificationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&local), sizeof local));
    ASSERT_EQ(0, listen(listener, 16));
    socklen_t length = sizeof local;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&local), &length));
    port = ntohs(local.sin_port);
    testhooks::TakeTraceLines();
  }
  void TearDown() override {
    close(listener);
    // Nothing on the serving path reports: its Errors are discarded.
    EXPECT_TRUE(testhooks::TakeReported().empty());
  }

  // Connects `peer` and queues the accepted side on the server's stream.
  void Queue(Peer& peer) {
    ASSERT_TRUE(peer.Connect(port));
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    server.stream.Push(new Socket(accepted));
  }

  // ServeOne, timed.
  long ServeOneMs() {
    const Clock::time_point start = Clock::now();
    server.ServeOne();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  RecordingServer server;
  int listener = -1;
  int port = 0;
};

// What one connection's bytes give when the sender then ends its stream.
TEST_F(NotificationServerTest, ShowsTheFirstThreeFieldsOfACompleteMessageOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool shows;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"three fields", "A\tB\tC\n", true, {"A", "B", "C"}},
      {"four fields", "A\tB\tC\tD\n", true, {"A", "B", "C"}},
      {"a second message after the first", "A\tB\tC\nD\tE\tF\n", true, {"A", "B", "C"}},
      {"three empty fields", "\t\t\n", true, {"", "", ""}},
      {"line feeds as delimiters", "A\nB\nC\n", true, {"A", "B", "C"}},
      {"UTF-8 title",
       "Status de impress\xC3\xA3o\tsaldo\tprinter-error\n",
       true,
       {"Status de impress\xC3\xA3o", "saldo", "printer-error"}},
      {"text that is not UTF-8, each byte that fits nowhere replaced",
       "T\xC3\tok\xFF\xFEok\t\xE2\x82\n",
       true,
       {"T\xEF\xBF\xBD", "ok\xEF\xBF\xBD\xEF\xBF\xBDok", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"two fields", "A\tB\n", false, {}},
      {"third field without delimiter", "A\tB\tC", false, {}},
      {"nothing", "", false, {}},
  };
  server.SetReadLimit(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.shown.clear();
    Peer peer;
    Queue(peer);
    ASSERT_TRUE(peer.Send(c.bytes));
    peer.EndStream();
    server.ServeOne();
    if (c.shows) {
      ASSERT_EQ(1u, server.shown.size());
      EXPECT_EQ(c.expected, server.shown[0]);
    } else {
      EXPECT_TRUE(server.shown.empty());
    }
    EXPECT_TRUE(peer.ClosedByOtherSide(2000));
  }
  EXPECT_EQ(cases.size(), testhooks::CountTraceLinesEndingWith(":main:\tgot a request"));
}

// The notifier reads exactly three fields and closes: it neither waits for
// the sender's end of stream nor for anything after the third delimiter.
TEST_F(NotificationServerTest, ClosesAfterTheThirdFieldWithoutWaitingForMore) {
  server.SetReadLimit(10000);
  Peer peer;
  Queue(peer);
  ASSERT_TRUE(peer.Send("A\tB\tC\nmore"));
  EXPECT_LT(ServeOneMs(), 5000);
  ASSERT_EQ(1u, server.shown.size());
  EXPECT_EQ((Shown{"A", "B", "C"}), server.shown[0]);
  EXPECT_TRUE(peer.ClosedByOtherSide(2000));
}

// A sender that stops mid-message without closing is dropped after the read
// limit, without a notification; the connection behind it is served next.
TEST_F(NotificationServerTest, StalledConnectionIsDroppedAfterTheReadLimit) {
  const long limitMs = 300;
  server.SetReadLimit(limitMs);
  Peer stalled;
  Queue(stalled);
  ASSERT_TRUE(stalled.Send("A\tB"));
  Peer next;
  Queue(next);
  ASSERT_TRUE(next.Send("X\tY\tZ\n"));

  // Should the limit not work, the sender gives up after a while, so that
  // the test fails instead of hanging.
  std::mutex guard;
  std::condition_variable served;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(guard);
    if (!served.wait_for(hold, std::chrono::seconds(5), [&] { return done; })) stalled.EndStream();
  });
  const long stalledMs = ServeOneMs();
  {
    std::lock_guard<std::mutex> hold(guard);
    done = true;
  }
  served.notify_one();
  watchdog.join();
  EXPECT_GE(stalledMs, limitMs - 50);  // the kernel counts the limit in ticks
  EXPECT_LT(stalledMs, limitMs + 3000);
  EXPECT_TRUE(server.shown.empty());
  EXPECT_TRUE(stalled.ClosedByOtherSide(2000));

  server.ServeOne();
  ASSERT_EQ(1u, server.shown.size());
  EXPECT_EQ((Shown{"X", "Y", "Z"}), server.shown[0]);
}

// A failed receive (the sender resets the connection) is discarded; the
// next connection is served as usual.
TEST_F(NotificationServerTest, ResetConnectionIsDiscardedAndTheNextIsServed) {
  server.SetReadLimit(5000);
  Peer broken;
  Queue(broken);
  ASSERT_TRUE(broken.Send("A\t"));
  broken.Reset();
  Peer next;
  Queue(next);
  ASSERT_TRUE(next.Send("X\tY\tZ\n"));

  EXPECT_LT(ServeOneMs(), 4000);
  EXPECT_TRUE(server.shown.empty());
  server.ServeOne();
  ASSERT_EQ(1u, server.shown.size());
  EXPECT_EQ((Shown{"X", "Y", "Z"}), server.shown[0]);
}

// A message is bounded in size: one that has not ended within 64 KiB
// (delimiters included) is dropped at once, without waiting for more.
TEST_F(NotificationServerTest, MessageLongerThanTheSizeLimitIsDroppedAtOnce) {
  const size_t limit = NotificationServer::kMaxMessageBytes;
  struct Case {
    const char* name;
    std::string bytes;
    bool shows;
  };
  // Body lengths that make the whole message, "A", tab, body, tab, "C", line
  // feed, exactly the limit, and one byte more.
  const std::vector<Case> cases = {
      {"exactly the limit", "A\t" + std::string(limit - 5, 'b') + "\tC\n", true},
      {"one byte over", "A\t" + std::string(limit - 4, 'b') + "\tC\n", false},
      {"an endless first field", std::string(limit + 1000, 'a'), false},
  };
  server.SetReadLimit(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.shown.clear();
    Peer peer;
    Queue(peer);
    // More than the socket buffers may take at once; the sender keeps its
    // end open afterwards.
    std::thread sender([&] { peer.Send(c.bytes); });
    const long elapsed = ServeOneMs();
    sender.join();
    EXPECT_LT(elapsed, 5000) << "waited for more instead of dropping";
    if (c.shows) {
      ASSERT_EQ(1u, server.shown.size());
      EXPECT_EQ(limit - 5, server.shown[0].body.size());
    } else {
      EXPECT_TRUE(server.shown.empty());
    }
    EXPECT_TRUE(peer.ClosedByOtherSide(2000));
  }
}

// The read limit holds for the whole message, however its bytes trickle in:
// a sender that keeps each receive short is dropped all the same.
TEST_F(NotificationServerTest, TricklingSenderIsDroppedAtTheLimitOfTheWholeMessage) {
  const long limitMs = 600;
  server.SetReadLimit(limitMs);
  Peer trickler;
  Queue(trickler);
  // One byte every 100 ms, until the notifier closes or ten seconds pass.
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) {
      if (!trickler.Send("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickler.EndStream();
  });
  const long elapsed = ServeOneMs();
  sender.join();
  EXPECT_GE(elapsed, limitMs - 50);
  EXPECT_LT(elapsed, limitMs + 2000);
  EXPECT_TRUE(server.shown.empty());
}

}  // namespace
