// The kvnotifier program end to end: the real binary on a private desktop
// (Xvfb, a session bus of its own, dunst as notification server), driven
// over real TCP connections with raw bytes, judged by the Notify calls that
// reach the bus. Each test process has a network namespace of its own, so
// port 7001 is private to the test.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds for sanitizer builds on a busy machine; the waits end as
// soon as the awaited thing happens.
constexpr int kStartMs = 15000;
constexpr int kNotifyMs = 10000;
// The notifier's time limit for each receive on a connection.
constexpr long kReadLimitMs = 5000;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Ports in the listening state on 127.0.0.1 in this network namespace.
std::vector<int> LoopbackListeningPorts() {
  std::vector<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.compare(0, 9, "0100007F:") == 0)
      ports.push_back(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}

class KvnotifierTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (notifier) {
      notifier->err.Drain();
      EXPECT_TRUE(notifier->Running()) << "kvnotifier ended; its standard error:\n"
                                       << notifier->err.text();
    }
  }

  // Starts the desktop, with or without a notification server.
  void StartDesktop(bool withNotificationServer) {
    const std::string failed = session.Start();
    ASSERT_EQ("", failed);
    if (withNotificationServer) {
      ASSERT_EQ("", session.StartNotificationServer());
    }
  }

  // Starts kvnotifier with `arguments` on the desktop and waits until its
  // listener accepts connections.
  void StartNotifier(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KVNOTIFIER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.environment = session.Environment();
    options.captureStdout = true;
    options.captureStderr = true;
    notifier.reset(new ChildProcess(argv, options));
    ASSERT_TRUE(notifier->err.WaitForText(":ConnectionStream:waiting connection", kStartMs))
        << notifier->err.text();
  }

  // Ends the running kvnotifier, which must still be up.
  void StopNotifier() {
    ASSERT_TRUE(notifier->Running()) << notifier->err.text();
    notifier.reset();
  }

  // Sends `bytes` on a connection of its own and closes it.
  void SendAndClose(int port, const std::string& bytes) {
    Peer peer;
    ASSERT_TRUE(peer.Connect(port)) << "port " << port;
    ASSERT_TRUE(peer.Send(bytes));
  }

  void ExpectNextNotify(const std::string& summary, const std::string& body,
                        const std::string& icon) {
    NotifyCall call;
    ASSERT_TRUE(session.NextNotify(&call, kNotifyMs)) << "no Notify call; monitor:\n"
                                                      << session.MonitorText() << "\nkvnotifier:\n"
                                                      << (notifier ? notifier->err.text() : "");
    EXPECT_EQ("KolvaneNotifier", call.appName);
    EXPECT_EQ(summary, call.summary);
    EXPECT_EQ(body, call.body);
    EXPECT_EQ(icon, call.icon);
    EXPECT_EQ(10000, call.expireTimeout);
  }

  // The Notify calls seen before the one titled `marker`, which must come.
  std::vector<NotifyCall> NotifiesBefore(const std::string& marker) {
    std::vector<NotifyCall> before;
    NotifyCall call;
    while (session.NextNotify(&call, kNotifyMs)) {
      if (call.summary == marker) return before;
      before.push_back(call);
    }
    ADD_FAILURE() << "no Notify call titled " << marker << "; monitor:\n" << session.MonitorText();
    return before;
  }

  DesktopSession session;
  std::unique_ptr<ChildProcess> notifier;
};

TEST_F(KvnotifierTest, ShowsAMessageForTenSecondsAndClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  Peer peer;
  ASSERT_TRUE(peer.Connect(7001));
  ASSERT_TRUE(peer.Send("A\tB\tC\n"));
  ExpectNextNotify("A", "B", "C");
  // Closed by the notifier while the sender still holds its end open.
  EXPECT_TRUE(peer.ClosedByOtherSide(kNotifyMs));

  notifier->err.Drain();
  const std::string& trace = notifier->err.text();
  EXPECT_NE(std::string::npos, trace.find(":main:accepting requests!\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find(":main:processing requests!\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find(":main:\tgot a request\n")) << trace;
}

// Each case's bytes go on a connection of their own, followed by a marker
// message; the notifications seen before the marker are the case's. Serving
// is strictly in order, so nothing of a case can show after its marker.
TEST_F(KvnotifierTest, ShowsOnlyCompleteMessagesWithTheirFirstThreeFields) {
  struct Case {
    const char* name;
    std::string bytes;
    bool shows;
    std::string summary, body, icon;
  };
  const std::vector<Case> cases = {
      {"three fields", "A\tB\tC\n", true, "A", "B", "C"},
      {"two fields then close", "A\tB\n", false, "", "", ""},
      {"four fields", "S\tT\tI\tfourth\n", true, "S", "T", "I"},
      {"three empty fields", "\t\t\n", true, "", "", ""},
      {"the agent's UTF-8 title",
       "Status de impress\xC3\xA3o\tO trabalho foi recusado: cota esgotada.\tprinter-error\n", true,
       "Status de impress\xC3\xA3o", "O trabalho foi recusado: cota esgotada.", "printer-error"},
      {"closed without a byte", "", false, "", "", ""},
      {"text that is not UTF-8", "Status\xC3\tsaldo \xFF\tprinter-error\n", true,
       "Status\xEF\xBF\xBD", "saldo \xEF\xBF\xBD", "printer-error"},
  };
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    SendAndClose(7001, c.bytes);
    const std::string marker = "marker " + std::to_string(i);
    SendAndClose(7001, marker + "\t\t\n");
    const std::vector<NotifyCall> shown = NotifiesBefore(marker);
    ASSERT_EQ(c.shows ? 1u : 0u, shown.size());
    if (c.shows) {
      EXPECT_EQ("KolvaneNotifier", shown[0].appName);
      EXPECT_EQ(c.summary, shown[0].summary);
      EXPECT_EQ(c.body, shown[0].body);
      EXPECT_EQ(c.icon, shown[0].icon);
      EXPECT_EQ(10000, shown[0].expireTimeout);
    }
  }
}

// A sender that stops mid-message and keeps its connection open is dropped
// after the read limit; the message queued behind it is shown then.
TEST_F(KvnotifierTest, StalledConnectionHoldsLaterMessagesOnlyUntilTheReadLimit) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  const Clock::time_point start = Clock::now();
  Peer stalled;
  ASSERT_TRUE(stalled.Connect(7001));
  ASSERT_TRUE(stalled.Send("A\t"));
  SendAndClose(7001, "X\tY\tZ\n");

  ExpectNextNotify("X", "Y", "Z");
  EXPECT_LT(MillisecondsSince(start), kReadLimitMs + kNotifyMs);
  ASSERT_TRUE(stalled.ClosedByOtherSide(kNotifyMs));
  // Not dropped before the limit: a slow sender still gets its few seconds
  // (the kernel counts the limit in ticks, hence the small margin).
  EXPECT_GE(MillisecondsSince(start), kReadLimitMs - 100);
}

// An endless field is cut off at the size limit: the notifier closes the
// connection long before the sender is through, and the next message is
// shown at once.
TEST_F(KvnotifierTest, EndlessFieldIsDroppedAtTheSizeLimit) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  Peer endless;
  ASSERT_TRUE(endless.Connect(7001));
  // Far more than the kernel's buffers hold: the send can only complete if
  // the notifier reads it all.
  EXPECT_FALSE(endless.Send(std::string(64 * 1024 * 1024, 'x')))
      << "the notifier took 64 MiB of one field";
  const Clock::time_point start = Clock::now();
  SendAndClose(7001, "after\t\t\n");
  ExpectNextNotify("after", "", "");
  EXPECT_LT(MillisecondsSince(start), kReadLimitMs);
}

// No notification service on the bus: showing fails, the notifier goes on,
// and shows the next message once a service has appeared.
TEST_F(KvnotifierTest, KeepsServingWithoutANotificationServer) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(false));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  Peer first;
  ASSERT_TRUE(first.Connect(7001));
  ASSERT_TRUE(first.Send("A\tB\tC\n"));
  EXPECT_TRUE(first.ClosedByOtherSide(kNotifyMs));
  ASSERT_TRUE(notifier->Running()) << notifier->err.text();

  ASSERT_EQ("", session.StartNotificationServer());
  SendAndClose(7001, "D\tE\tF\n");
  ExpectNextNotify("D", "E", "F");
}

// One argument is the port, read from its leading digits.
TEST_F(KvnotifierTest, ListensOnThePortOfItsArgument) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  const struct {
    std::string argument;
    int port;
  } cases[] = {{"7123", 7123}, {"7124abc", 7124}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ASSERT_NO_FATAL_FAILURE(StartNotifier({c.argument}));
    EXPECT_EQ(std::vector<int>{c.port}, LoopbackListeningPorts());
    SendAndClose(c.port, "on " + c.argument + "\t\t\n");
    ExpectNextNotify("on " + c.argument, "", "");
    ASSERT_NO_FATAL_FAILURE(StopNotifier());
  }
}

// An argument without leading digits is port 0: the system picks one.
TEST_F(KvnotifierTest, NonNumericArgumentListensOnAPortTheSystemChooses) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({"abc"}));
  const std::vector<int> ports = LoopbackListeningPorts();
  ASSERT_EQ(1u, ports.size());
  EXPECT_NE(7001, ports[0]);
  EXPECT_NE(0, ports[0]);
  SendAndClose(ports[0], "chosen\t\t\n");
  ExpectNextNotify("chosen", "", "");
}

// The notifier runs out of descriptors while connections pile up: its
// listener reports it once on standard error, pauses while it lasts, and
// goes on accepting once there is room again. (The room is given back
// before the pile is closed: showing a message takes descriptors of GLib's
// too, which are not the listener's business.)
TEST_F(KvnotifierTest, AFullDescriptorTableDoesNotEndTheListener) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop(true));
  ASSERT_NO_FATAL_FAILURE(StartNotifier({}));
  // First an Error made while descriptors are free: a connection reset
  // before its message fails the notifier's receive. In the ASan+UBSan build
  // the first check of an object's dynamic type against a pointer's type
  // reads the object's type information only after probing that memory
  // through a pipe; a check that passed is remembered for the rest of the
  // process. Without this, the first Error ever made would be the full
  // table's: its pipe fails too, and the check reports the Error as not an
  // Error and ends the program. The message after the reset is shown only
  // once the reset one has been served: connections are served in order.
  Peer reset;
  ASSERT_TRUE(reset.Connect(7001));
  reset.Reset();
  SendAndClose(7001, "after the reset\t\t\n");
  ExpectNextNotify("after the reset", "", "");
  const std::string fds = "/proc/" + std::to_string(notifier->id()) + "/fd";
  int open = 0;
  DIR* table = opendir(fds.c_str());
  ASSERT_NE(nullptr, table);
  while (struct dirent* entry = readdir(table))
    if (entry->d_name[0] != '.') ++open;
  closedir(table);
  // The soft limit only, so that it can be given back.
  struct rlimit before = {};
  ASSERT_EQ(0, prlimit(notifier->id(), RLIMIT_NOFILE, nullptr, &before)) << strerror(errno);
  const struct rlimit low = {static_cast<rlim_t>(open + 2), before.rlim_max};
  ASSERT_EQ(0, prlimit(notifier->id(), RLIMIT_NOFILE, &low, nullptr)) << strerror(errno);

  std::vector<std::unique_ptr<Peer>> pile;
  for (int i = 0; i < 8; ++i) {
    pile.emplace_back(new Peer);
    ASSERT_TRUE(pile.back()->Connect(7001));
  }
  const char kFailure[] = "Função que provocou o problema:accept\nChamado de:M259\n";
  ASSERT_TRUE(notifier->err.WaitForText(kFailure, kNotifyMs)) << notifier->err.text();
  ASSERT_EQ(0, prlimit(notifier->id(), RLIMIT_NOFILE, &before, nullptr)) << strerror(errno);
  pile.clear();
  SendAndClose(7001, "A\tB\tC\n");
  ExpectNextNotify("A", "B", "C");
  notifier->err.Drain();
  const std::string& text = notifier->err.text();
  EXPECT_EQ(text.find(kFailure), text.rfind(kFailure)) << "one report per burst:\n" << text;
}

// The command line and the listener's failure need no desktop.
TEST(KvnotifierCommandLineTest, MoreThanOneArgumentOrAnOptionPrintsUsageWithoutLineFeed) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const std::vector<Case> cases = {{{"7001", "7002"}, 1}, {{"a", "b", "c"}, 1},
                                   {{"--help"}, 0},       {{"-h"}, 0},
                                   {{"--port=7001"}, 1},  {{"-1"}, 1}};
  for (const Case& c : cases) {
    const std::vector<std::string>& arguments = c.arguments;
    std::vector<std::string> argv = {KVNOTIFIER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.captureStdout = true;
    options.captureStderr = true;
    ChildProcess usage(argv, options);
    int status = 0;
    ASSERT_TRUE(usage.WaitExit(kStartMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.status, WEXITSTATUS(status)) << arguments[0];
    usage.out.WaitForEnd(kStartMs);
    usage.err.WaitForEnd(kStartMs);
    EXPECT_EQ("Usage: kvnotifier [port]", usage.out.text());
    EXPECT_EQ("", usage.err.text());
  }
}

// Port 7001 taken: the listener ends without a word and the process stays up.
TEST(KvnotifierCommandLineTest, PortInUseLeavesTheProcessRunningSilently) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(7001);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<struct sockaddr*>(&local), sizeof local));
  ASSERT_EQ(0, listen(taken, 4));

  ChildProcess::Options options;
  options.captureStdout = true;
  options.captureStderr = true;
  ChildProcess notifier({KVNOTIFIER_PATH}, options);
  // The listener's server socket is released as its failure leaves it.
  ASSERT_TRUE(notifier.err.WaitForText(":main:accepting requests!\n", kStartMs));
  const size_t after = notifier.err.text().find(":main:accepting requests!\n");
  ASSERT_TRUE(notifier.err.WaitForText(":Socket:closing: ", kStartMs, after))
      << notifier.err.text();
  ASSERT_TRUE(notifier.err.WaitForText(":main:processing requests!\n", kStartMs));
  EXPECT_TRUE(notifier.Running());

  notifier.err.Drain();
  std::istringstream lines(notifier.err.text());
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(0u, line.find("kolvane:")) << "not a trace line: " << line;
    EXPECT_EQ(std::string::npos, line.find("waiting connection"));
  }
  close(taken);
}

}  // namespace
