#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Many agents' kept connections to an accounting server, driven by one
// thread over one epoll set. Each connection registers ("REG", 4, its own
// host name), then, when `busy`, sends one job at a time as an agent does
// (the next only once the reply to the last has come) until the time is up.
// One thread; throws std::runtime_error when a connection cannot be made or
// the server closes one or answers what no agent expects.
class BenchAgents {
 public:
  struct Figures {
    int64_t jobs = 0;                // replies that came in the measured time
    double seconds = 0;              // the measured time
    std::vector<uint32_t> latency;   // per job, send to reply, microseconds
  };

  // Connects `count` agents to 127.0.0.1:`port` and registers each.
  BenchAgents(int port, int count);
  ~BenchAgents();
  BenchAgents(const BenchAgents&) = delete;
  BenchAgents& operator=(const BenchAgents&) = delete;

  // Every agent sends jobs for `warmupMs` (not counted), then for
  // `measureMs` (counted); then the last replies are awaited.
  Figures Run(int warmupMs, int measureMs);

 private:
  struct Agent {
    int fd = -1;
    int64_t registration = 0;
    int64_t sentUs = 0;
    int64_t sequence = 0;
    std::string in;
    bool waiting = false;
  };
  void Send(Agent& agent, const std::string& line);
  // Reads what `agent` has; returns the complete reply lines.
  std::vector<std::string> Receive(Agent& agent);
  void SendJob(size_t index);

  int epoll = -1;
  std::vector<Agent> agents;
};

// Microseconds on the monotonic clock.
int64_t NowUs();
