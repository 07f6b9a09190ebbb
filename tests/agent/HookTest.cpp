/*
 * Acts as a hook client of the sandboxed agent: raw request bytes go to TCP port 7002 and the
 * reply is whatever arrives before the agent closes. StartAgent must come first, since it writes
 * the configuration, starts the processes and waits for the listening line in the events log. Ask
 * then handles one request on the calling thread, while AskMany shares numbered requests among
 * threads that enter the sandbox's network namespace themselves.
 */
#include "HookTest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TempDir.h"

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moving on by one, not by the match's length, is what counts overlaps: "aa" in "aaa" gives 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string ReadToEnd(int fd, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  std::string bytes;
  // One deadline covers the whole reply, so a peer that trickles bytes cannot extend the wait.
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
    // A receive error, such as a reset, ends the reply like a normal close, without the marker.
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

int AskMany(const AgentSandbox& sandbox, int count, int threads,
            const std::function<std::string(int)>& request,
            const std::function<bool(int, const std::string&)>& good) {
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  const std::string netns = sandbox.NetworkNamespace();
  std::vector<std::thread> askers;
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&] {
      // Only these threads enter the sandbox's network.
      const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves only the calling thread, so each one enters for itself; one that fails takes
      // no request number.
      const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
      if (!entered) return;
      struct sockaddr_in agent = {};
      agent.sin_family = AF_INET;
      agent.sin_port = htons(7002);
      agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The shared counter gives each number to one thread: with count 3, numbers 0 to 2 are sent
      // and a thread drawing 3 or more stops.
      for (int i = next++; i < count; i = next++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&agent), sizeof agent) != 0) {
          close(fd);
          return;
        }
        const std::string bytes = request(i);
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
          close(fd);
          continue;
        }
        if (good(i, ReadToEnd(fd, 20000))) ++answered;
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  return answered.load();
}
