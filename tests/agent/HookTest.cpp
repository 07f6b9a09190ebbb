#include "HookTest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "TempDir.h"

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string ReadToEnd(int fd, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  std::string bytes;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd wait = {fd, POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
      bytes += "<no end of stream>";
      break;
    }
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

void HookTest::StartAgent(const std::string& config, const std::vector<std::string>& serverArgs,
                          int serverPort) {
  sandbox.WriteConfig(config);
  sandbox.Start(AgentSandbox::AgentWithServer(serverPort, serverArgs));
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":ConnectionStream:waiting connection\n"));
}

std::string HookTest::Ask(const std::string& request) {
  const int fd = sandbox.Connect(7002);
  if (fd < 0) return "<cannot connect>";
  Send(fd, request);
  return ReadToEnd(fd);
}

std::string HookTest::Log() const { return ReadFile(sandbox.EventsLog()); }
