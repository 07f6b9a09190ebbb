/*
 * Plays many agents against an accounting server from one thread, over blocking loopback sockets
 * watched by one epoll set. The constructor connects the sockets, sends each registration and
 * returns only when every reply is in, so SendJob has a registration number to put in its
 * messages. Run then sends one job per agent and lets the replies drive the rest: Receive cuts the
 * bytes into lines, and each accepted line either triggers that agent's next job or retires the
 * agent. The epoll event carries the agent's index in the vector, which is never resized after
 * construction.
 */
#include "BenchAgents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

// Seconds and nanoseconds are joined into whole microseconds, the fraction cut off: 2 s and 3500
// ns give 2000003. Only differences between two calls mean anything.
int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

BenchAgents::BenchAgents(int port, int count) : agents(static_cast<size_t>(count)) {
  epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) Fail("epoll_create1");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < agents.size(); ++i) {
    Agent& agent = agents[i];
    agent.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (agent.fd < 0) Fail("socket");
    // Blocking connects, one after another: the server accepts them as they
    // come, and a listen backlog overrun would only slow this start.
    if (connect(agent.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Fail("connect");
    const int on = 1;
    // Each message is one small write whose reply is awaited, so it must leave at once; Nagle's
    // delay would show up in the latency.
    setsockopt(agent.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Send(agent, "REG\t4\tbench" + std::to_string(i) + "\n");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    // The registration is already out, and its reply may have arrived before this call. That loses
    // nothing: the set is level-triggered, so input already waiting is reported by the next
    // epoll_wait.
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, agent.fd, &event) != 0) Fail("epoll_ctl");
    agent.waiting = true;
  }
  // The registrations' replies.
  size_t registered = 0;
  std::vector<epoll_event> ready(1024);
  while (registered < agents.size()) {
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 60000);
    // A signal only restarts the wait, with its full 60 seconds again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("waiting for registrations");
    for (int k = 0; k < n; ++k) {
      Agent& agent = agents[ready[k].data.u64];
      for (const std::string& line : Receive(agent)) {
        const size_t tab = line.find('\t');
        if (line.compare(0, 2, "0\t") != 0 || tab == std::string::npos)
          throw std::runtime_error("registration refused: " + line);
        // The number is what follows the first tab: "0\t17" gives 17. stoll stops at the first
        // character that is no digit, so further fields after the number do no harm.
        agent.registration = std::stoll(line.substr(tab + 1));
        agent.waiting = false;
        ++registered;
      }
    }
  }
}

BenchAgents::~BenchAgents() {
  for (Agent& agent : agents)
    if (agent.fd >= 0) close(agent.fd);
  if (epoll >= 0) close(epoll);
}

void BenchAgents::Send(Agent& agent, const std::string& line) {
  // A line is far below a socket's send buffer, and each agent has at most
  // one message out at a time: a write never blocks for long.
  size_t sent = 0;
  // write may take only part of the line; the loop goes on from the first byte not yet taken.
  while (sent < line.size()) {
    const ssize_t n = write(agent.fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    sent += static_cast<size_t>(n);
  }
}

// Reads once per readiness report, at most 4096 bytes; what is left in the socket makes epoll
// report it again. An unfinished line stays in agent.in for the next call: "0\t10" returns
// nothing, and "01\tok\n" after it returns "0\t1001\tok". Lines come back without their line feed.
std::vector<std::string> BenchAgents::Receive(Agent& agent) {
  char buffer[4096];
  const ssize_t n = read(agent.fd, buffer, sizeof buffer);
  if (n == 0) throw std::runtime_error("the server closed a connection");
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    Fail("read");
  }
  agent.in.append(buffer, static_cast<size_t>(n));
  std::vector<std::string> lines;
  size_t end;
  while ((end = agent.in.find('\n')) != std::string::npos) {
    lines.push_back(agent.in.substr(0, end));
    agent.in.erase(0, end + 1);
  }
  return lines;
}

// Values follow from the index and the sequence, so runs are repeatable. Agent 203's first job is
// "203-1" for user3 on laser-3, with 1 + 1 % 5 = 2 in the field after the printer. Floor in
// main.cpp builds the same fields; change both together.
void BenchAgents::SendJob(size_t index) {
  Agent& agent = agents[index];
  const std::string job = std::to_string(index) + "-" + std::to_string(++agent.sequence);
  const std::string line = "ACC\t" + std::to_string(agent.registration) + "\t" + job +
                           "\tuser" + std::to_string(index % 200) + "\tlaser-" +
                           std::to_string(index % 10) + "\t" +
                           std::to_string(1 + agent.sequence % 5) + "\t1\tbench" +
                           std::to_string(index) + "\tbench job " + job + "\t0\n";
  // Taken before the write, so the latency covers the sending too.
  agent.sentUs = NowUs();
  agent.waiting = true;
  Send(agent, line);
}

BenchAgents::Figures BenchAgents::Run(int warmupMs, int measureMs) {
  Figures figures;
  const int64_t start = NowUs();
  const int64_t measureFrom = start + int64_t{warmupMs} * 1000;
  const int64_t measureTo = measureFrom + int64_t{measureMs} * 1000;
  for (size_t i = 0; i < agents.size(); ++i) SendJob(i);
  size_t waiting = agents.size();
  std::vector<epoll_event> ready(1024);
  while (waiting > 0) {
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("waiting for replies");
    // One time stands for all replies of this batch, taken before they are read; time spent
    // working through the batch is not added to their latency.
    const int64_t now = NowUs();
    for (int k = 0; k < n; ++k) {
      const size_t index = ready[k].data.u64;
      Agent& agent = agents[index];
      for (const std::string& line : Receive(agent)) {
        // A line from an agent with no job out is refused like a line without status 0, since it
        // would upset the count of waiting agents.
        if (!agent.waiting || line.compare(0, 2, "0\t") != 0)
          throw std::runtime_error("unexpected reply: " + line);
        agent.waiting = false;
        // Replies that come within the measured time count, whenever their
        // job was sent: with thousands of agents on a slow engine one round
        // of every agent's job may take longer than the warm-up.
        if (now >= measureFrom && now <= measureTo) {
          ++figures.jobs;
          figures.latency.push_back(static_cast<uint32_t>(now - agent.sentUs));
        }
        // From measureTo on an agent gets no new job, so each agent leaves the count once, at its
        // last reply, and the loop ends with nothing outstanding.
        if (now < measureTo) {
          SendJob(index);
        } else {
          --waiting;
        }
      }
    }
  }
  // The planned length of the window, not the time until the last reply; replies after it are not
  // in figures.jobs either.
  figures.seconds = static_cast<double>(measureTo - measureFrom) / 1e6;
  return figures;
}
