// The agent's desktop message, against a listener on the notifier's port of
// the test's private network.
#include "NotifyUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The job's user in these tests: nobody, a real unprivileged user.
constexpr uid_t kJobUser = 65534;

int ListenOn7001(int backlog = 8, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections inherit it: a notifier that reads slowly.
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What one accepted connection carried until its peer closed it (bounded).
std::string Received(int listener) {
  struct pollfd wait = {listener, POLLIN, 0};
  if (poll(&wait, 1, 5000) != 1) return "<no connection>";
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string bytes;
  for (;;) {
    struct pollfd data = {fd, POLLIN, 0};
    if (poll(&data, 1, 5000) != 1) {
      bytes += "<not closed>";
      break;
    }
    char chunk[1024];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// Runs `rescue` after `milliseconds` unless disarmed first: a call that
// should have been bounded is then ended by force, so the test fails on its
// time instead of hanging.
class Watchdog {
 public:
  Watchdog(int milliseconds, std::function<void()> rescue)
      : thread([this, milliseconds, rescue] {
          std::unique_lock<std::mutex> hold(guard);
          if (!woken.wait_for(hold, std::chrono::milliseconds(milliseconds),
                              [this] { return done; }))
            rescue();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(guard);
      done = true;
    }
    woken.notify_one();
    thread.join();
  }

 private:
  std::mutex guard;
  std::condition_variable woken;
  bool done = false;
  std::thread thread;
};

void Nothing(int) {}

// notify_user on this thread, timed; a watchdog interrupts it (a signal
// without restart, and `rescue`) after eight seconds.
long TimedNotify(
    const std::string& message, std::function<void()> rescue = [] {}) {
  struct sigaction interrupt = {};
  interrupt.sa_handler = Nothing;  // no SA_RESTART: a blocked call fails
  sigaction(SIGUSR1, &interrupt, nullptr);
  const pthread_t self = pthread_self();
  const Clock::time_point start = Clock::now();
  {
    Watchdog watchdog(8000, [self, rescue] {
      rescue();
      pthread_kill(self, SIGUSR1);
    });
    notify_user(message.c_str(), kJobUser);
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(NotifyUserTest, SendsTitleMessageAndIconThenCloses) {
  const int listener = ListenOn7001();
  ASSERT_GE(listener, 0);
  notify_user("Impressão registrada: 3 páginas.", kJobUser);
  EXPECT_EQ("Status de impressão\tImpressão registrada: 3 páginas.\tprinter-error\n",
            Received(listener));
  notify_user("with\ta tab", kJobUser);  // sent as it is: the notifier sees four fields
  EXPECT_EQ("Status de impressão\twith\ta tab\tprinter-error\n", Received(listener));
  close(listener);
  EXPECT_TRUE(testhooks::TakeReported().empty());
}

TEST(NotifyUserTest, WithoutANotifierItReturnsAndReportsBothFailures) {
  notify_user("nobody listens", kJobUser);
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(2u, reported.size());
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  EXPECT_EQ(
      "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.",
      reported[1]->message);
}

// A missing notifier is reported when it goes missing, then only counted;
// its return is reported once, with the messages it missed.
TEST(NotifyUserTest, AMissingNotifierIsReportedOnceAndItsReturnWithTheCount) {
  for (int i = 0; i < 3; ++i) notify_user("nobody listens", kJobUser);
  auto reported = testhooks::TakeReported();
  ASSERT_EQ(2u, reported.size()) << "the first message's failures only";
  EXPECT_EQ("connect", reported[0]->function);
  const int listener = ListenOn7001();
  ASSERT_GE(listener, 0);
  std::thread notify([] { notify_user("back", kJobUser); });
  EXPECT_NE(std::string::npos, Received(listener).find("back"));
  notify.join();
  reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ(
      "O notificador da área de trabalho voltou a responder; 3 mensagem(ns) não foi(ram) "
      "mostrada(s) enquanto faltava.",
      reported[0]->message);
  std::thread again([] { notify_user("again", kJobUser); });
  EXPECT_NE(std::string::npos, Received(listener).find("again"));
  again.join();
  EXPECT_TRUE(testhooks::TakeReported().empty()) << "reported while present";
  close(listener);
}

// A local user who fills the notifier port's accept queue makes the
// kernel drop the connection request and retry it for minutes; the hook
// waits for the desktop message about a second only.
TEST(NotifyUserTest, FullAcceptQueueCostsAboutOneSecond) {
  const int listener = ListenOn7001(0);
  ASSERT_GE(listener, 0);
  // With a backlog of 0, one connection that is never accepted fills it.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(filler, reinterpret_cast<struct sockaddr*>(&address), sizeof address));

  const long elapsed = TimedNotify("held up?");
  EXPECT_GE(elapsed, kNotifyLimitMs - 50);
  EXPECT_LT(elapsed, kNotifyLimitMs + 3000);
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(2u, reported.size());
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  EXPECT_EQ(ETIMEDOUT, reported[0]->code);
  EXPECT_EQ(
      "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.",
      reported[1]->message);
  close(filler);
  close(listener);
}

// A notifier that accepts and never reads: the send is given up within the
// same bound.
TEST(NotifyUserTest, NotifierThatNeverReadsCostsAboutOneSecond) {
  const int listener = ListenOn7001(8, 4096);
  ASSERT_GE(listener, 0);
  int accepted = -1;
  std::thread acceptor([&] {
    struct pollfd wait = {listener, POLLIN, 0};
    if (poll(&wait, 1, 5000) == 1) accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  });
  // Far more than the socket buffers of both ends can hold.
  const std::string message(8 * 1024 * 1024, 'x');
  const long elapsed = TimedNotify(message, [&] { shutdown(accepted, SHUT_RDWR); });
  acceptor.join();
  EXPECT_GE(accepted, 0);
  EXPECT_LT(elapsed, kNotifyLimitMs + 3000);
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("send", reported[0]->function);
  EXPECT_EQ("Socket::Save", reported[0]->caller);
  EXPECT_EQ(ETIMEDOUT, reported[0]->code);
  if (accepted >= 0) close(accepted);
  close(listener);
}

// A notifier of user `uid` in a process of its own: listens on 7001 as that
// user, accepts one connection (at once, or only once the test says so) and
// hands back everything the connection carried.
class UserNotifier {
 public:
  UserNotifier(uid_t uid, bool acceptAtOnce) {
    // Its "go" may find the notifier gone (see Received).
    signal(SIGPIPE, SIG_IGN);
    int ready[2], go[2], result[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
      return;
    child = fork();
    if (child == 0) Serve(uid, acceptAtOnce, ready[1], go[0], result[1]);
    close(ready[1]);
    close(go[0]);
    close(result[1]);
    goFd = go[1];
    resultFd = result[0];
    char byte = 0;
    struct pollfd wait = {ready[0], POLLIN, 0};
    listening = poll(&wait, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'L';
    close(ready[0]);
  }
  ~UserNotifier() {
    if (goFd >= 0) close(goFd);
    if (resultFd >= 0) close(resultFd);
    if (child > 0) waitpid(child, nullptr, 0);
  }

  // Lets a notifier that has not accepted yet accept; returns what the
  // connection carried ("<no connection>" when none came).
  std::string Received() {
    // A notifier that accepted at once may have finished already (EPIPE):
    // what it received is in the result pipe all the same.
    if (write(goFd, "g", 1) != 1 && errno != EPIPE) return "<no notifier>";
    std::string bytes;
    for (;;) {
      struct pollfd data = {resultFd, POLLIN, 0};
      if (poll(&data, 1, 8000) != 1) return bytes + "<not ended>";
      char chunk[1024];
      const ssize_t n = read(resultFd, chunk, sizeof chunk);
      if (n <= 0) return bytes;
      bytes.append(chunk, static_cast<size_t>(n));
    }
  }

  bool listening = false;

 private:
  [[noreturn]] static void Serve(uid_t uid, bool acceptAtOnce, int ready, int go, int result) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(2);
    const int listener = ListenOn7001();
    if (listener < 0 || write(ready, "L", 1) != 1) _exit(3);
    char byte;
    if (!acceptAtOnce && read(go, &byte, 1) != 1) _exit(4);
    const std::string bytes = ::Received(listener);
    if (write(result, bytes.data(), bytes.size()) < 0) _exit(5);
    _exit(0);
  }

  pid_t child = -1;
  int goFd = -1;
  int resultFd = -1;
};

struct OwnerCase {
  const char* name;
  uid_t listener;
  bool acceptAtOnce;
  bool shown;
};

// Only a notifier of the job's own user, or of root, receives its message:
// any other user could listen on 7001 first and read everyone's jobs.
TEST(NotifyUserTest, OnlyTheJobsUserOrRootReceivesTheMessage) {
  ASSERT_EQ(0u, geteuid()) << "needs root to become other users";
  const OwnerCase cases[] = {
      {"the job's user, accepting later", kJobUser, false, true},
      {"the job's user, accepting at once", kJobUser, true, true},
      {"root", 0, false, true},
      {"another user, accepting later", kJobUser - 1, false, false},
      {"another user, accepting at once", kJobUser - 1, true, false},
  };
  for (const OwnerCase& c : cases) {
    UserNotifier notifier(c.listener, c.acceptAtOnce);
    ASSERT_TRUE(notifier.listening) << c.name;
    testhooks::TakeTraceLines();
    notify_user("Impressão registrada.", kJobUser);
    const std::string received = notifier.Received();
    if (c.shown) {
      EXPECT_EQ("Status de impressão\tImpressão registrada.\tprinter-error\n", received) << c.name;
    } else {
      EXPECT_EQ("", received) << c.name << ": connection closed without a byte";
      EXPECT_EQ(1u, testhooks::CountTraceLinesEndingWith(
                        "message for uid 65534 not shown: port 7001 belongs to uid 65533"))
          << c.name;
    }
    EXPECT_TRUE(testhooks::TakeReported().empty()) << c.name << ": not an error";
  }
}

struct RecipientCase {
  const char* name;
  std::string request;
  bool known;
  uid_t uid;
};

TEST(NotifyUserTest, TheRecipientIsTheJobsUserWhenTheJobIsFromThisHost) {
  const RecipientCase cases[] = {
      {"root here", "ACC\t7\troot\tlaser\t1\t1\tws01\ttitle\n", true, 0},
      {"nobody, host in capitals", "ACC\t7\tnobody\tlaser\t1\t1\tWS01\ttitle\n", true, 65534},
      {"host as the last field", "ACC\t7\tnobody\tlaser\t1\t1\tws01\n", true, 65534},
      {"another host", "ACC\t7\troot\tlaser\t1\t1\tws02\ttitle\n", false, 0},
      {"no host", "ACC\t7\troot\tlaser\t1\t1\n", false, 0},
      {"unknown user", "ACC\t7\tno-such-user-here\tlaser\t1\t1\tws01\tt\n", false, 0},
  };
  for (const RecipientCase& c : cases) {
    uid_t uid = 4242;
    EXPECT_EQ(c.known, JobRecipient(c.request, "ws01", uid)) << c.name;
    EXPECT_EQ(c.known ? c.uid : 4242u, uid) << c.name;
  }
}

}  // namespace
