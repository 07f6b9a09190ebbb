// The agent's desktop message, against a listener on the notifier's port of
// the test's private network.
#include "NotifyUser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "TestHooks.h"

namespace {

int ListenOn7001() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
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

TEST(NotifyUserTest, SendsTitleMessageAndIconThenCloses) {
  const int listener = ListenOn7001();
  ASSERT_GE(listener, 0);
  notify_user("Impressão registrada: 3 páginas.");
  EXPECT_EQ("Status de impressão\tImpressão registrada: 3 páginas.\tprinter-error\n",
            Received(listener));
  notify_user("with\ta tab");  // sent as it is: the notifier sees four fields
  EXPECT_EQ("Status de impressão\twith\ta tab\tprinter-error\n", Received(listener));
  close(listener);
  EXPECT_TRUE(testhooks::TakeReported().empty());
}

TEST(NotifyUserTest, WithoutANotifierItReturnsAndReportsBothFailures) {
  notify_user("nobody listens");
  const auto reported = testhooks::TakeReported();
  ASSERT_EQ(2u, reported.size());
  EXPECT_EQ("connect", reported[0]->function);
  EXPECT_EQ("Socket::Open", reported[0]->caller);
  EXPECT_EQ(
      "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.",
      reported[1]->message);
}

}  // namespace
