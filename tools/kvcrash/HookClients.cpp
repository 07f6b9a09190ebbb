/*
 * Runs a set of client threads that each loop over one job at a time: take a number, send it over
 * a fresh connection, record the outcome, then wait. The job counter, the outcomes, the stop flag
 * and the agent generation are shared under one mutex, which is released during network traffic so
 * that the hooks run in parallel. One condition variable serves both waits, for a new agent and
 * for the pace, and Stop cuts either short.
 */
#include "HookClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Thread.h"  // kThreadStackSize only; nothing of the runtime is linked

namespace kvcrash {

namespace {

// Longer than the agent's own 30 s limit on a server answer: a hook that
// gets nothing within this has met a fault, not a slow server.
constexpr int kReplyMs = 45000;
// How long a refused hook waits for an agent to come up before it tries
// again anyway.
constexpr int kAgentUpMs = 30000;

int Connect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HookClients::HookClients(unsigned count, unsigned long seed, unsigned paceMs, std::string host)
    : count(count), seed(seed), paceMs(paceMs), host(std::move(host)) {}

HookClients::~HookClients() { Stop(); }

bool HookClients::Start(std::string& error) {
  hooks.reserve(count);  // the threads keep pointers into it
  for (unsigned i = 0; i < count; ++i) {
    // Each hook gets its own random sequence: seed 7 with three hooks gives 7000, 7001 and 7002.
    // Numbers start at 1, which leaves 0 to SendOne.
    hooks.push_back(Hook{this, seed * 1000 + i, i + 1});
    pthread_attr_t attr;
    int result = pthread_attr_init(&attr);
    if (result == 0) {
      result = pthread_attr_setstacksize(&attr, kThreadStackSize);
      pthread_t thread;
      if (result == 0) result = pthread_create(&thread, &attr, Run, &hooks.back());
      if (result == 0) threads.push_back(thread);
      pthread_attr_destroy(&attr);
    }
    // Threads started before the failure keep running until Stop or the destructor joins them.
    if (result != 0) {
      error = std::string("pthread_create: ") + strerror(result);
      return false;
    }
  }
  return true;
}

void HookClients::AgentUp() {
  std::lock_guard<std::mutex> hold(lock);
  ++generation;
  changed.notify_all();
}

void HookClients::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    changed.notify_all();
  }
  // Joined with the lock released, because a hook needs it to record its last outcome. Clearing
  // the list lets the destructor call Stop again harmlessly.
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  threads.clear();
}

std::vector<HookOutcome> HookClients::Outcomes() {
  std::lock_guard<std::mutex> hold(lock);
  return outcomes;
}

HookOutcome HookClients::SendOne() {
  long job = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    job = nextJob++;
  }
  const HookOutcome outcome = Send(job, 0);
  std::lock_guard<std::mutex> hold(lock);
  outcomes.push_back(outcome);
  return outcome;
}

void* HookClients::Run(void* argument) {
  Hook* hook = static_cast<Hook*>(argument);
  // Only std::bad_alloc could leave Loop; it must not leave the thread.
  try {
    hook->owner->Loop(*hook);
  } catch (...) {
    fprintf(stderr, "kvcrash: hook %u ended on an exception\n", hook->number);
  }
  return nullptr;
}

void HookClients::Loop(const Hook& hook) {
  std::mt19937_64 random(hook.seed);
  for (;;) {
    long job = 0;
    unsigned long seen = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping) return;
      job = nextJob++;
      // Noted before the attempt, so an AgentUp that arrives between the refusal and the wait
      // below already differs from it and ends that wait at once.
      seen = generation;
    }
    const HookOutcome outcome = Send(job, hook.number);
    std::unique_lock<std::mutex> hold(lock);
    outcomes.push_back(outcome);
    if (outcome.kind == HookOutcome::Kind::kNotConnected) {
      // Nothing listens: wait for the next agent instead of knocking.
      changed.wait_for(hold, std::chrono::milliseconds(kAgentUpMs),
                       [&] { return stopping || generation != seen; });
    } else if (paceMs != 0) {
      // The added 1 makes the limit itself possible: a pace of 200 gives 0 to 200 ms.
      const auto pause = std::chrono::milliseconds(random() % (paceMs + 1));
      changed.wait_for(hold, pause, [&] { return stopping; });
    }
  }
}

HookOutcome HookClients::Send(long job, unsigned number) {
  HookOutcome outcome;
  outcome.job = job;
  const int fd = Connect();
  if (fd < 0) {
    outcome.kind = HookOutcome::Kind::kNotConnected;
    return outcome;
  }
  const std::string request = "ACC\t" + std::to_string(job) + "\tuser" + std::to_string(number) +
                              "\tlaser-1\t1\t1\t" + host + "\n";
  // Set ahead of the exchange, so every early return from here until a full line has arrived
  // reports a request without an answer.
  outcome.kind = HookOutcome::Kind::kNoAnswer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return outcome;
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
  while (reply.empty() || reply.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) break;
    char chunk[512];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // A reply cut off before its line feed counts as no answer, even if its status and identifier
  // had already come.
  if (reply.empty() || reply.back() != '\n') return outcome;
  // status, tab, identifier, tab, message, line feed
  const size_t tab = reply.find('\t');
  if (tab == std::string::npos) {
    outcome.kind = HookOutcome::Kind::kOther;
    return outcome;
  }
  outcome.status = strtol(reply.c_str(), nullptr, 10);
  outcome.id = strtol(reply.c_str() + tab + 1, nullptr, 10);
  // The identifier -1 is tested first and means stored whatever the status. Otherwise "0\t57\tok"
  // gives status 0 and identifier 57, so accounted; "0\t0\t" is printed without an identifier, and
  // a non-zero status falls to the last case.
  if (outcome.id == -1)
    outcome.kind = HookOutcome::Kind::kStored;
  else if (outcome.status == 0 && outcome.id > 0)
    outcome.kind = HookOutcome::Kind::kAccounted;
  else if (outcome.status == 0 && outcome.id == 0)
    outcome.kind = HookOutcome::Kind::kPrintedNoId;
  else
    outcome.kind = HookOutcome::Kind::kOther;
  return outcome;
}

}  // namespace kvcrash
