#include "AgentLink.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Error.h"
#include "LoopbackPeer.h"
#include "TCPClient.h"

namespace {

using Clock = std::chrono::steady_clock;

long LeftMs(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

enum class Taker { kRoot, kStranger, kGone, kLate };

// Who took connection `fd` on the agent's side. The kernel names the owner
// of the socket at the other end only once it has been accepted (before,
// it has no inode, and some kernels call it root's): the wait sleeps on the
// socket, which wakes it if the other end closes, in pauses growing from 1
// to 100 ms; the agent's accept loop takes a connection at once. Throws the
// LoopbackPeer's Error when the kernel cannot be asked.
Taker AwaitTaker(int fd, Clock::time_point deadline, uid_t& uid) {
  LoopbackPeer peer;
  long pauseMs = 1;
  for (;;) {
    if (peer.Owner(fd, uid)) return uid == 0 ? Taker::kRoot : Taker::kStranger;
    const long left = LeftMs(deadline);
    if (left <= 0) return Taker::kLate;
    struct pollfd wait = {fd, POLLIN | POLLRDHUP, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min(pauseMs, left)));
    if (ready > 0) {
      // Bytes or an end: the other end has been accepted (and, without an
      // owner now, closed).
      if (peer.Owner(fd, uid)) return uid == 0 ? Taker::kRoot : Taker::kStranger;
      return Taker::kGone;
    }
    pauseMs = std::min(pauseMs * 2, 100L);
  }
}

// Whether `fd` is readable now.
bool Readable(int fd) {
  struct pollfd look = {fd, POLLIN, 0};
  return fd >= 0 && poll(&look, 1, 0) > 0 && (look.revents & POLLIN);
}

std::string Decimal(long value) { return std::to_string(value); }

// A whole signed decimal number and nothing else.
bool ReadLong(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtol(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace

std::string AgentLink::Clean(const std::string& field) {
  std::string clean = field;
  for (char& c : clean)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return clean;
}

std::string AgentLink::AccRequest(const Job& job) {
  std::string title = Clean(job.title);
  if (title.size() > kMaxTitleBytes) {
    size_t cut = kMaxTitleBytes;
    // Back off over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    title.resize(cut);
  }
  return "ACC\t" + Clean(job.jobId) + "\t" + Clean(job.user) + "\t" + Clean(job.printer) + "\t" +
         Decimal(job.pages) + "\t" + Decimal(job.copies) + "\t" + Clean(job.host) + "\t" + title +
         "\n";
}

std::string AgentLink::DelRequest(const Job& job) {
  return "DEL\t" + Clean(job.jobId) + "\t" + Clean(job.user) + "\t" + Clean(job.printer) + "\t" +
         Clean(job.host) + "\n";
}

bool AgentLink::ParseReply(const std::string& reply, Verdict& verdict) {
  if (reply.empty() || reply.back() != '\n') return false;
  const std::string body = reply.substr(0, reply.size() - 1);
  const size_t first = body.find('\t');
  if (first == std::string::npos) return false;
  const size_t second = body.find('\t', first + 1);
  if (second == std::string::npos) return false;
  Verdict read;
  if (!ReadLong(body.substr(0, first), read.status) ||
      !ReadLong(body.substr(first + 1, second - first - 1), read.jobId))
    return false;
  read.message = body.substr(second + 1);
  if (read.message.find('\t') != std::string::npos) return false;
  verdict = read;
  return true;
}

AgentLink::Outcome AgentLink::Exchange(const std::string& port, const std::string& request,
                                       int timeoutMs, int interruptFd, bool awaitReply,
                                       const std::function<void()>& beforeSending,
                                       std::string& reply, std::string& why) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  TCPClient agent;
  // A refused connection is the expected sign of an agent that is down, not
  // a failure for the log.
  std::vector<std::unique_ptr<Error>> refused;
  agent.failures = &refused;
  bool sent = false;
  try {
    std::string host = "127.0.0.1";
    std::string service = port;
    try {
      agent.Open(host, service);
    } catch (Error* error) {
      // The runtime's text speaks of a server; the reason here is simpler.
      std::unique_ptr<Error> owned(error);
      why = "nada aceita conexões em 127.0.0.1:" + port;
      return Outcome::kDown;
    }
    uid_t owner = 0;
    switch (AwaitTaker(agent.fd, deadline, owner)) {
      case Taker::kRoot:
        break;
      case Taker::kStranger:
        why = "a porta 127.0.0.1:" + port + " é do uid " + std::to_string(owner) +
              ", não do agente (root)";
        return Outcome::kStranger;
      case Taker::kGone:
        why = "o agente encerrou a conexão sem ler o pedido";
        return Outcome::kDown;
      case Taker::kLate:
        why = "o agente não aceitou a conexão a tempo";
        return Outcome::kDown;
    }
    if (Readable(interruptFd)) {
      why = "interrompido antes do pedido";
      return Outcome::kWithheld;
    }
    if (beforeSending) beforeSending();
    sent = true;
    agent.buffer = request;
    agent.Save();
    agent.Clear();
    if (!awaitReply) {
      // The agent checks who is asking as it accepts, and a connection that
      // is already closed by then cannot be told from a stranger's: held
      // open until the agent answers or closes it, or for timeoutMs.
      struct pollfd wait = {agent.fd, POLLIN, 0};
      while (poll(&wait, 1, static_cast<int>(std::max(0L, LeftMs(deadline)))) < 0 &&
             errno == EINTR) {
      }
      return Outcome::kAnswered;
    }
    while (agent.buffer.empty() || agent.buffer.back() != '\n') {
      const long left = LeftMs(deadline);
      if (left <= 0) {
        why = "o agente não respondeu a tempo";
        return Outcome::kUnanswered;
      }
      // Sleeps on the reply and on the interruption at once; the read that
      // follows a readable socket does not block.
      struct pollfd waits[2] = {{agent.fd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
      const int ready = poll(waits, interruptFd >= 0 ? 2 : 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) throw new Error(1, "poll", "AgentLink::Exchange");
      if (interruptFd >= 0 && (waits[1].revents & POLLIN)) {
        why = "interrompido";
        return Outcome::kInterrupted;
      }
      if (ready <= 0) continue;
      if (!agent.Read()) {
        why = "o agente encerrou a conexão sem responder";
        return Outcome::kUnanswered;
      }
    }
  } catch (Error* error) {
    std::unique_ptr<Error> owned(error);
    why = owned->message;
    return sent ? Outcome::kUnanswered : Outcome::kDown;
  }
  reply = agent.buffer;
  return Outcome::kAnswered;
}

AgentLink::Outcome AgentLink::Ask(const std::string& port, const std::string& request,
                                  int timeoutMs, Verdict& verdict, std::string& why,
                                  int interruptFd, const std::function<void()>& beforeSending) {
  std::string reply;
  const Outcome outcome =
      Exchange(port, request, timeoutMs, interruptFd, true, beforeSending, reply, why);
  if (outcome != Outcome::kAnswered) return outcome;
  if (!ParseReply(reply, verdict)) {
    why = "o agente respondeu algo que não é um veredito";
    return Outcome::kUnanswered;
  }
  return Outcome::kAnswered;
}

bool AgentLink::Tell(const std::string& port, const std::string& request, int timeoutMs,
                     std::string& why) {
  std::string reply;
  return Exchange(port, request, timeoutMs, -1, true, nullptr, reply, why) == Outcome::kAnswered;
}

bool AgentLink::Post(const std::string& port, const std::string& request, std::string& why,
                     int holdMs) {
  std::string reply;
  return Exchange(port, request, holdMs, -1, false, nullptr, reply, why) == Outcome::kAnswered;
}
