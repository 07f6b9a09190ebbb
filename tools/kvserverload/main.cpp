// kvserverload: a load peer for kolvaneserver. N agents, each on its own kept
// connection, register once and then send jobs one after the other (each
// waits for its answer, as a real agent does) for a given time; prints the
// jobs answered, the rate, and the answer latency's median, p99 and maximum.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: kvserverload [--address A] [--port P] [--connections N] [--seconds S]\n"
    "Loads a running kolvaneserver (default 127.0.0.1:7000) with N agents\n"
    "(default 16) sending jobs for S seconds (default 5), each on its own kept\n"
    "connection and waiting for each answer; then prints jobs answered, jobs a\n"
    "second and the answer latency (median, p99, max). Jobs are charged for\n"
    "real: use a scratch database. Exit status 1 when an answer is missing or\n"
    "not status 0, 2 on a usage error.\n";

using Clock = std::chrono::steady_clock;

// Results of one thread. Run alone writes to them while the thread lives and main reads them after
// the join, so they need no lock.
struct Agent {
  std::vector<double> latenciesMs;
  bool failed = false;
  std::string why;
};

// Gives a connected descriptor that the caller must close, or -1 with nothing left open. The
// address has to be a dotted IPv4 one, since inet_pton resolves no host names.
int Connect(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // With Nagle's algorithm off, a small job line leaves at once and no batching delay enters the
  // measured latency.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads one line into `reply`. False on any failure.
bool Exchange(int fd, const std::string& request, std::string& reply) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  reply.clear();
  char c;
  // Reading byte by byte leaves whatever follows the line feed in the socket, so no buffer is kept
  // between calls. A line that reaches 4096 bytes without its line feed counts as a failure.
  while (reply.size() < 4096) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') return true;
    reply += c;
  }
  return false;
}

// Body of one agent's thread. The first failure ends the agent, but the latencies measured up to
// then stay in `agent` and still count in the totals.
void Run(const std::string& address, int port, int index, Clock::time_point end, Agent& agent) {
  int fd = Connect(address, port);
  std::string reply;
  if (fd < 0 || !Exchange(fd, "REG\t4\tload" + std::to_string(index) + "\n", reply) ||
      reply.compare(0, 2, "0\t") != 0) {
    agent.failed = true;
    agent.why = "registration failed";
    if (fd >= 0) close(fd);
    return;
  }
  // An answer "0\t17" gives the registration "17", which each job then carries; Exchange has
  // already dropped the line feed.
  std::string registration = reply.substr(2);
  // The clock is checked only between jobs, so one begun just before `end` is still waited for and
  // counted. Agents repeat the same pid and n, but their index differs. Users repeat after 50
  // agents: index 3 and index 53 both send user3.
  for (long n = 0; Clock::now() < end; ++n) {
    // The pid makes each run's jobs new to the server, which would
    // otherwise answer a job it has seen from its memory.
    std::string job = "ACC\t" + registration + "\t" + std::to_string(getpid()) + "-" +
                      std::to_string(n) + "\tuser" + std::to_string(index % 50) +
                      "\tlp1\t2\t1\tload" + std::to_string(index) + "\tload\t0\n";
    Clock::time_point start = Clock::now();
    if (!Exchange(fd, job, reply) || reply.compare(0, 2, "0\t") != 0) {
      agent.failed = true;
      agent.why = "job answered \"" + reply + "\"";
      break;
    }
    agent.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 7000, connections = 16, seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // Every option but --help takes a value, so a lone last argument is refused here before its
    // name is looked at.
    if (i + 1 >= argc) {
      fprintf(stderr, "kvserverload: %s needs a value\n", arg.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--address")
      address = value;
    else if (arg == "--port")
      port = atoi(value.c_str());
    else if (arg == "--connections")
      connections = atoi(value.c_str());
    else if (arg == "--seconds")
      seconds = atoi(value.c_str());
    else {
      fprintf(stderr, "kvserverload: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // atoi gives 0 for text that does not start with a number, so "--seconds x" ends here too.
  if (port <= 0 || connections <= 0 || connections > 10000 || seconds <= 0) {
    fprintf(stderr, "kvserverload: bad value\n");
    return 2;
  }
  // Sized once, before the threads start: each thread holds a reference to its element, which a
  // later resize would invalidate.
  std::vector<Agent> agents(connections);
  std::vector<std::thread> threads;
  // One deadline shared by all agents and fixed before they start, so connecting and registering
  // use up part of the time.
  Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back(Run, address, port, i, end, std::ref(agents[i]));
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  int failed = 0;
  for (const auto& a : agents) {
    all.insert(all.end(), a.latenciesMs.begin(), a.latenciesMs.end());
    if (a.failed) {
      if (failed++ == 0) fprintf(stderr, "kvserverload: %s\n", a.why.c_str());
    }
  }
  std::sort(all.begin(), all.end());
  // Takes the element at the rounded-down rank of the sorted list: with 200 latencies, at(0.99)
  // computes 0.99 * 199 = 197.01 and reads index 197. The empty check comes first because size() -
  // 1 would wrap around at 0.
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))];
  };
  printf(
      "%d connections, %d s: %zu jobs, %.0f jobs/s, latency median %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      connections, seconds, all.size(), all.size() / static_cast<double>(seconds), at(0.5),
      at(0.99), all.empty() ? 0.0 : all.back());
  return failed ? 1 : 0;
}
