#include "Socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Error.h"
#include "SocketTestUtil.h"

namespace {

using sockettest::kWaitMs;
using sockettest::LimitReceive;
using sockettest::ReceiveToEnd;
using sockettest::SeesEndOfStream;
using sockettest::SendAll;
using sockettest::TakeTraces;

// A Socket over one end of a connected pair; the test speaks for the other
// end (`peer`). Framing needs nothing more than an AF_UNIX stream pair.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(own, peer) = sockettest::UnixPair();
    // Set directly, not through SetReadTimeout (which is under test): a fault
    // that waits for bytes that never come fails instead of hanging.
    LimitReceive(own, kWaitMs);
    LimitReceive(peer, kWaitMs);
    socket = std::make_unique<Socket>(own);
    TakeTraces();
  }
  void TearDown() override {
    socket.reset();
    close(peer);
  }

  // Everything the socket has put on the wire; ends its sending side first.
  std::string Wire() {
    shutdown(socket->fd, SHUT_WR);
    return ReceiveToEnd(peer);
  }
  void PeerEnds() { shutdown(peer, SHUT_WR); }

  // SetReadTimeout, checked against what the kernel took before anything
  // relies on it: a wrong limit would make the read that follows wait that
  // long instead of failing the test.
  void LimitReads(unsigned long milliseconds) {
    socket->SetReadTimeout(milliseconds);
    struct timeval limit = {};
    socklen_t length = sizeof limit;
    ASSERT_EQ(0, getsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &limit, &length));
    ASSERT_EQ(static_cast<long>(milliseconds / 1000), limit.tv_sec);
    ASSERT_EQ(static_cast<long>(milliseconds % 1000 * 1000), limit.tv_usec);
  }

  int own = -1;
  int peer = -1;
  std::unique_ptr<Socket> socket;
};

struct WriteCase {
  const char* name;
  std::vector<const char*> fields;
  std::string wire;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class SocketWriteTest : public SocketTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SocketWriteTest, AddEndSavePutsExactlyTheseBytesOnTheWire) {
  socket->Clear();
  for (const char* field : GetParam().fields) socket->Add(field);
  socket->End();
  EXPECT_TRUE(socket->Save());
  EXPECT_EQ(GetParam().wire, Wire());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SocketWriteTest,
    ::testing::Values(
        WriteCase{"EmptyMiddleField", {"a", "", "b"}, "a\t\tb\n"},
        WriteCase{"EmptyLastField", {"ACC", "x", ""}, "ACC\tx\t\n"},
        WriteCase{"OneEmptyField", {""}, "\n"}, WriteCase{"NoFieldAtAll", {}, "\n"},
        WriteCase{"Utf8GoesOutUnchanged",
                  {"Não foi possível", "ação"},
                  "N\xC3\xA3o foi poss\xC3\xADvel\ta\xC3\xA7\xC3\xA3o\n"},
        // Nothing is escaped: the receiver will see more fields, by design.
        WriteCase{"DelimitersInsideAFieldGoOutUnchanged", {"a\tb", "c\nd"}, "a\tb\tc\nd\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// Save leaves the message as it is (a second Save repeats it and the next Add
// still writes its separator); Clear starts a message without a separator.
TEST_F(SocketTest, SaveKeepsTheMessageAndClearStartsAFreshOne) {
  socket->Add("a");
  EXPECT_TRUE(socket->Save());
  socket->Add("b");
  socket->End();
  EXPECT_TRUE(socket->Save());
  socket->Clear();
  socket->Add("c");
  socket->End();
  EXPECT_TRUE(socket->Save());
  EXPECT_EQ("aa\tb\nc\n", Wire());
}

// Messages larger than the socket's send buffer go out whole and unchanged.
TEST_F(SocketTest, SaveSendsAMessageLargerThanTheSocketBuffer) {
  std::string field;
  for (int i = 0; i < (1 << 20); ++i) field += static_cast<char>('a' + i % 26);
  socket->Add(field.c_str());
  socket->End();
  std::string wire;
  std::thread reader([&] { wire = ReceiveToEnd(peer); });
  EXPECT_TRUE(socket->Save());
  shutdown(socket->fd, SHUT_WR);
  reader.join();
  EXPECT_EQ(field + "\n", wire);
}

struct ReadCase {
  const char* name;
  std::string incoming;
  std::vector<std::string> fields;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class SocketReadTest : public SocketTest, public ::testing::WithParamInterface<ReadCase> {};

// The peer sends one message and ends: exactly the expected fields come out,
// the read position stands after the terminator, and nothing more is found.
TEST_P(SocketReadTest, GetIdentifierTakesTheFieldsInOrder) {
  SendAll(peer, GetParam().incoming);
  PeerEnds();
  for (const std::string& expected : GetParam().fields) {
    CString field("stale");
    EXPECT_TRUE(socket->GetIdentifier(field));
    EXPECT_EQ(expected, field);
  }
  EXPECT_EQ(static_cast<int>(GetParam().incoming.size()), socket->pos);
  CString field("unchanged");
  EXPECT_FALSE(socket->GetIdentifier(field));
  EXPECT_EQ("unchanged", field);
  EXPECT_EQ(GetParam().incoming, socket->buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SocketReadTest,
    ::testing::Values(ReadCase{"FieldsUpToTheTerminator", "ACC\tx\n", {"ACC", "x"}},
                      ReadCase{"LeadingSeparatorGivesAnEmptyFirstField", "\tB\n", {"", "B"}},
                      ReadCase{"EmptyFieldsInsideAndAtTheEnd", "A\t\t\n", {"A", "", ""}},
                      ReadCase{"EmptyMessage", "\n", {""}},
                      // A field ended by the terminator comes back like one
                      // ended by a separator; the next call reads on.
                      ReadCase{"TerminatorEndsAFieldLikeASeparator", "a\nb\tc\n", {"a", "b", "c"}},
                      ReadCase{"Utf8ComesBackUnchanged",
                               "N\xC3\xA3o\ta\xC3\xA7\xC3\xA3o\n",
                               {"N\xC3\xA3o", "a\xC3\xA7\xC3\xA3o"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST_F(SocketTest, TwoMessagesInOneReceiveAreReadOneAfterTheOther) {
  const std::string both = "ACC\tx\nDEL\t7\n";
  SendAll(peer, both);
  ASSERT_TRUE(socket->Read());
  ASSERT_EQ(both, socket->buffer) << "the test needs both messages in one receive";
  CString field;
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ("ACC", field);
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ("x", field);
  EXPECT_EQ(6, socket->pos);
  EXPECT_EQ(both, socket->buffer) << "the second message must stay in the buffer";
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ("DEL", field);
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ("7", field);
  EXPECT_EQ(12, socket->pos);
}

// Every split point of one message across two receives: the first receive
// takes the head, the tail arrives afterwards and GetIdentifier has to fetch
// it in the middle of whichever field the split fell into.
TEST_F(SocketTest, AMessageSplitAnywhereAcrossTwoReceivesReadsTheSame) {
  const std::string message = "ACC\tjob 7\t\tN\xC3\xA3o\n";
  const std::vector<std::string> fields = {"ACC", "job 7", "", "N\xC3\xA3o"};
  for (size_t split = 1; split < message.size(); ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    socket->Clear();
    SendAll(peer, message.substr(0, split));
    ASSERT_TRUE(socket->Read());
    ASSERT_EQ(message.substr(0, split), socket->buffer);
    SendAll(peer, message.substr(split));
    for (const std::string& expected : fields) {
      CString field;
      ASSERT_TRUE(socket->GetIdentifier(field));
      EXPECT_EQ(expected, field);
    }
    EXPECT_EQ(message, socket->buffer);
    EXPECT_EQ(static_cast<int>(message.size()), socket->pos);
  }
}

// One receive takes at most 2048 bytes; a longer field is collected over as
// many receives as it takes.
TEST_F(SocketTest, AFieldLongerThanOneReceiveComesBackWhole) {
  const std::string longField(5000, 'x');
  SendAll(peer, longField + "\ty\n");
  ASSERT_TRUE(socket->Read());
  EXPECT_EQ(2048u, socket->buffer.size());
  CString field;
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ(longField, field);
  EXPECT_TRUE(socket->GetIdentifier(field));
  EXPECT_EQ("y", field);
}

struct EndCase {
  const char* name;
  std::string incoming;
  std::vector<std::string> complete;  // the fields before the cut
  int posAtCut;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SocketEndOfStreamTest : public SocketTest, public ::testing::WithParamInterface<EndCase> {};

// The peer ends the stream inside a field: the call fails without consuming
// anything, the argument keeps its value and the bytes stay for inspection.
// The connection itself stays open; only reading has ended.
TEST_P(SocketEndOfStreamTest, GetIdentifierFailsAndRestoresThePosition) {
  SendAll(peer, GetParam().incoming);
  PeerEnds();
  for (const std::string& expected : GetParam().complete) {
    CString field;
    ASSERT_TRUE(socket->GetIdentifier(field));
    EXPECT_EQ(expected, field);
  }
  CString field("unchanged");
  EXPECT_FALSE(socket->GetIdentifier(field));
  EXPECT_EQ("unchanged", field);
  EXPECT_EQ(GetParam().posAtCut, socket->pos);
  EXPECT_EQ(GetParam().incoming, socket->buffer);
  EXPECT_FALSE(socket->readable);
  EXPECT_EQ(own, socket->fd);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SocketEndOfStreamTest,
                         ::testing::Values(EndCase{"InTheFirstField", "ACC", {}, 0},
                                           EndCase{"InALaterField", "AC\tDE", {"AC"}, 3},
                                           EndCase{"AfterASeparator", "A\tB\t", {"A", "B"}, 4},
                                           EndCase{"BeforeAnyByte", "", {}, 0}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return info.param.name;
                         });

// Once Read has met the end of the stream, an exhausted buffer is the end:
// GetIdentifier does not receive again. To see a receive if one were made, a
// descriptor with bytes waiting is put in place of the ended one.
TEST_F(SocketTest, AfterTheEndOfStreamGetIdentifierDoesNotReceiveAgain) {
  SendAll(peer, "AB");
  PeerEnds();
  ASSERT_TRUE(socket->Read());
  ASSERT_FALSE(socket->Read());
  EXPECT_FALSE(socket->readable);

  int fresh, freshPeer;
  std::tie(fresh, freshPeer) = sockettest::UnixPair();
  SendAll(freshPeer, "Z\n");
  ASSERT_EQ(own, dup2(fresh, own));
  close(fresh);

  CString field("unchanged");
  EXPECT_FALSE(socket->GetIdentifier(field));
  EXPECT_EQ("unchanged", field);
  EXPECT_EQ("AB", socket->buffer);
  char waiting[8];
  EXPECT_EQ(2, recv(own, waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT))
      << "the bytes in the new descriptor must not have been received";
  close(freshPeer);
}

// Closing traces the descriptor it releases, empties the buffer, and the
// peer sees the end; a second Close only traces -1.
TEST_F(SocketTest, CloseTwiceIsHarmless) {
  socket->Add("pending");
  socket->Close();
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: " + std::to_string(own)}, TakeTraces());
  EXPECT_EQ(-1, socket->fd);
  EXPECT_EQ("", socket->buffer);
  EXPECT_TRUE(SeesEndOfStream(peer));

  socket->Close();
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: -1"}, TakeTraces());
  EXPECT_EQ(-1, socket->fd);
}

// A silent peer: with a read limit the receive fails like any failed
// receive, in about the time asked for, and the socket is closed.
TEST_F(SocketTest, ReadAgainstASilentPeerFailsOnceTheReadLimitExpires) {
  ASSERT_NO_FATAL_FAILURE(LimitReads(300));
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Error> error;
  try {
    socket->Read();
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  ASSERT_NE(nullptr, error) << "Read returned instead of failing";
  EXPECT_EQ("recv", error->function);
  EXPECT_EQ("Socket::Read", error->caller);
  EXPECT_EQ(EAGAIN, error->code);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 2500);
  EXPECT_EQ(-1, socket->fd);
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: " + std::to_string(own)}, TakeTraces());
}

// A deadline bounds the reading as a whole: a peer that sends a byte every
// 100 ms never lets a per-receive limit expire, but is cut off at the
// deadline, with the bytes that came in time kept and the socket closed.
TEST_F(SocketTest, ADeadlineEndsAPeerThatTricklesBytes) {
  const auto start = std::chrono::steady_clock::now();
  socket->SetDeadline(start + std::chrono::milliseconds(400));
  std::thread trickle([this] {
    for (int i = 0; i < 20; ++i) {
      if (send(peer, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::unique_ptr<Error> error;
  try {
    while (socket->Read()) {
    }
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  trickle.join();
  ASSERT_NE(nullptr, error) << "Read went on past the deadline";
  EXPECT_EQ("recv", error->function);
  EXPECT_EQ("Socket::Read", error->caller);
  EXPECT_EQ(ETIMEDOUT, error->code);
  EXPECT_GE(waited, std::chrono::milliseconds(390));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(-1, socket->fd);
}

// Once the deadline has passed, bytes already waiting are still taken, at
// once; with nothing waiting the receive fails at once.
TEST_F(SocketTest, APassedDeadlineTakesOnlyWhatIsAlreadyThere) {
  socket->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  SendAll(peer, "ACC\n");
  ASSERT_TRUE(socket->Read());
  EXPECT_EQ("ACC\n", socket->buffer);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      try { socket->Read(); } catch (Error* thrown) {
        std::unique_ptr<Error> error(thrown);
        EXPECT_EQ(ETIMEDOUT, error->code);
        throw 1;
      },
      int);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The same failure met inside GetIdentifier leaves it the same way.
TEST_F(SocketTest, GetIdentifierPassesOnAFailedReceive) {
  ASSERT_NO_FATAL_FAILURE(LimitReads(200));
  SendAll(peer, "AC");
  CString field("unchanged");
  std::unique_ptr<Error> error;
  try {
    socket->GetIdentifier(field);
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("recv", error->function);
  EXPECT_EQ("Socket::Read", error->caller);
  EXPECT_EQ("unchanged", field);
  EXPECT_EQ(-1, socket->fd);
}

TEST(SocketLifecycleTest, AdoptsAndReleasesItsDescriptorWithTraces) {
  int own, peer;
  std::tie(own, peer) = sockettest::UnixPair();
  TakeTraces();
  Socket* socket = new Socket(own);
  EXPECT_EQ(std::vector<std::string>{"Socket:attach: " + std::to_string(own)}, TakeTraces());
  EXPECT_EQ(own, socket->fd);
  delete socket;
  EXPECT_EQ((std::vector<std::string>{"Socket:destroy", "Socket:closing: " + std::to_string(own)}),
            TakeTraces());
  EXPECT_TRUE(SeesEndOfStream(peer));
  EXPECT_EQ(-1, fcntl(own, F_GETFD)) << "the descriptor must be closed";
  close(peer);

  socket = new Socket();
  EXPECT_EQ(std::vector<std::string>{"Socket:create"}, TakeTraces());
  EXPECT_EQ(-1, socket->fd);
  delete socket;
  EXPECT_EQ((std::vector<std::string>{"Socket:destroy", "Socket:closing: -1"}), TakeTraces());
}

enum class PeerKind { kUnix, kTcp };

void PrintTo(PeerKind kind, std::ostream* out) {
  *out << (kind == PeerKind::kUnix ? "Unix" : "Tcp");
}

class SocketGonePeerTest : public ::testing::TestWithParam<PeerKind> {};

// The peer has gone. The kernel may take the first bytes (a TCP peer answers
// them with a reset), but a later Save fails: it throws, closes the socket and
// raises no SIGPIPE, whose default action would end this test program.
TEST_P(SocketGonePeerTest, SaveThrowsAndClosesWithoutEndingTheProcess) {
  ASSERT_NE(SIG_ERR, signal(SIGPIPE, SIG_DFL));
  int own, peer;
  std::tie(own, peer) =
      GetParam() == PeerKind::kUnix ? sockettest::UnixPair() : sockettest::TcpPair();
  close(peer);
  Socket socket(own);
  socket.Add("ACC");
  socket.End();
  TakeTraces();
  std::unique_ptr<Error> error;
  for (int attempt = 0; attempt < 100 && error == nullptr; ++attempt) {
    try {
      socket.Save();
    } catch (Error* thrown) {
      error.reset(thrown);
    }
  }
  ASSERT_NE(nullptr, error) << "Save kept succeeding towards a closed peer";
  EXPECT_EQ("send", error->function);
  EXPECT_EQ("Socket::Save", error->caller);
  EXPECT_TRUE(error->code == EPIPE || error->code == ECONNRESET) << error->code;
  EXPECT_EQ(-1, socket.fd);
  EXPECT_EQ("", socket.buffer);
  EXPECT_EQ(std::vector<std::string>{"Socket:closing: " + std::to_string(own)}, TakeTraces());
}

INSTANTIATE_TEST_SUITE_P(Peers, SocketGonePeerTest,
                         ::testing::Values(PeerKind::kUnix, PeerKind::kTcp),
                         [](const ::testing::TestParamInfo<PeerKind>& info) {
                           return info.param == PeerKind::kUnix ? "Unix" : "Tcp";
                         });

}  // namespace
