#pragma once

#include <functional>
#include <string>

// The backend's side of the agent's local port: one request per connection
// to 127.0.0.1, "ACC" or "DEL" and the job's fields separated by tabs, ended
// by a line feed; "ACC" is answered with status, job identifier and message.
// The port is the agent's or nobody's: before anything is sent, the socket
// that took the connection on the other end must belong to root (asked of
// the kernel, LoopbackPeer); any other owner is a stranger, told nothing.
// Holds no state; any thread.
class AgentLink {
 public:
  struct Job {
    std::string jobId;
    std::string user;
    std::string printer;
    long pages = 0;
    long copies = 1;
    std::string host;
    std::string title;
  };
  struct Verdict {
    long status = 0;
    long jobId = 0;
    std::string message;

    // Whether the job may print: status 0, or a job the agent stored offline
    // (identifier -1, with status 0 or the server's 3), which it accounts
    // when the server is back. -1 beside any other status is a refusal: an
    // agent never stores a job it refuses.
    bool Prints() const { return status == 0 || (jobId == -1 && status == 3); }
  };
  enum class Outcome {
    kAnswered,    // a complete reply (a verdict, for Ask)
    kDown,        // nothing was sent: nothing accepts, or it closed at once
    kStranger,    // nothing was sent: the port is not root's (`why` names the uid)
    kWithheld,    // nothing was sent: `interruptFd` was readable first
    kUnanswered,  // sent, and no reply: time-out, closed early, or malformed
    kInterrupted  // sent, and `interruptFd` became readable while waiting
  };
  // Whether the request may have reached whoever listens.
  static bool Sent(Outcome outcome) {
    return outcome == Outcome::kAnswered || outcome == Outcome::kUnanswered ||
           outcome == Outcome::kInterrupted;
  }

  // A field as it may travel: tabs, line feeds and carriage returns, which
  // would end it or the request, become spaces.
  static std::string Clean(const std::string& field);
  // "ACC", job id, user, printer, pages, copies, host, title, line feed; the
  // title cut to 200 bytes (never inside a UTF-8 character).
  static std::string AccRequest(const Job& job);
  // "DEL", job id, user, printer, host, line feed.
  static std::string DelRequest(const Job& job);
  // Reads "status<tab>job<tab>message<lf>". Returns false for anything else.
  static bool ParseReply(const std::string& reply, Verdict& verdict);

  // Sends `request` to 127.0.0.1:`port` and waits at most `timeoutMs` (the
  // owner check included) for a complete reply; see Outcome, the reason in
  // `why` for all but kAnswered. `interruptFd` (when not -1) is looked at
  // just before sending and while the reply is awaited. `beforeSending`
  // (when set, and throwing nothing) runs once the listener is known to be
  // root's and nothing has gone out yet: the caller's last word before the
  // request may reach the agent. Never throws.
  static Outcome Ask(const std::string& port, const std::string& request, int timeoutMs,
                     Verdict& verdict, std::string& why, int interruptFd = -1,
                     const std::function<void()>& beforeSending = nullptr);
  // Sends a request that is answered with an empty line (DEL) and waits at
  // most `timeoutMs` for that line. Returns false, with `why`, on a failure.
  // Never throws.
  static bool Tell(const std::string& port, const std::string& request, int timeoutMs,
                   std::string& why);
  // Sends a request and closes without awaiting the reply: for an agent busy
  // with this backend's own earlier request, which will read this one when
  // it is done. The connection stays open until the agent answers or closes
  // it, or for `holdMs` at most, so that the agent can see who sent it.
  // Returns false, with `why`, when it could not be sent.
  static bool Post(const std::string& port, const std::string& request, std::string& why,
                   int holdMs = kPostHoldMs);

  static const int kPostHoldMs = 2000;

  static const size_t kMaxTitleBytes = 200;

 private:
  // One exchange: connects, checks the listener's owner, sends, then reads
  // until the reply's line feed (unless `awaitReply` is false).
  static Outcome Exchange(const std::string& port, const std::string& request, int timeoutMs,
                          int interruptFd, bool awaitReply,
                          const std::function<void()>& beforeSending, std::string& reply,
                          std::string& why);
};
