#include "NotifyUser.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Error.h"
#include "Hooks.h"
#include "LoopbackPeer.h"
#include "Socket.h"
#include "Split.h"
#include "TCPClient.h"
#include "Tracer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` (0 once passed), for poll.
int Left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is writable or the deadline passes. Returns false when
// the time ran out (errno ETIMEDOUT), or on poll's own failure (its errno).
bool WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    struct pollfd ready = {fd, POLLOUT, 0};
    const int n = poll(&ready, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // A signal only shortens this wait; the deadline stays.
    if (errno != EINTR) return false;
  }
}

// Sends the whole buffer before `deadline`. Throws "send" from
// "Socket::Save" on failure or when the time runs out (ETIMEDOUT).
void Send(Socket& socket, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < socket.buffer.size()) {
    // MSG_DONTWAIT: a notifier that stops reading must not block the send
    // past the deadline.
    const ssize_t n = send(socket.fd, socket.buffer.data() + sent, socket.buffer.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if ((errno == EAGAIN || errno == EINTR) && WaitWritable(socket.fd, deadline)) continue;
    if (errno == EAGAIN) errno = ETIMEDOUT;
    Error* error = new Error(1, "send", "Socket::Save");
    socket.Close();
    throw error;
  }
}

// Whether the notifier was missing at the last message, and how many
// messages went unshown since: on a print server, or a workstation with
// nobody logged in, there is no notifier at all, and a pair of entries per
// job would drown the events log. Any thread, under its lock.
struct Presence {
  std::mutex lock;
  bool missing = false;
  unsigned long unshown = 0;
};

Presence& NotifierPresence() {
  static Presence presence;
  return presence;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether the notifier's end of the connected `fd` belongs to `recipient` or
// to root. Throws LoopbackPeer's Errors when the kernel cannot be asked.
bool ForRecipient(int fd, uid_t recipient) {
  LoopbackPeer peer;
  uid_t owner = 0;
  // A notifier that has not accepted the connection yet is asked through
  // its listener, which is the notifier's all the same.
  if (!peer.Owner(fd, owner, true)) {
    Kolvane::Tracer("NotifyUser")
        .printQuietly("message for uid %lu not shown: the listener on port 7001 has no owner",
                      static_cast<unsigned long>(recipient));
    return false;
  }
  if (owner == recipient || owner == 0) return true;
  Kolvane::Tracer("NotifyUser")
      .printQuietly("message for uid %lu not shown: port 7001 belongs to uid %lu",
                    static_cast<unsigned long>(recipient), static_cast<unsigned long>(owner));
  return false;
}

}  // namespace

bool JobRecipient(const std::string& request, const std::string& hostName, uid_t& uid) {
  std::string line = request;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::vector<std::string> fields = kvlib::algorithm::Split(line, '\t');
  if (fields.size() < 7 || Lower(fields[6]) != Lower(hostName)) {
    Kolvane::Tracer("NotifyUser").printQuietly("job of another host: its messages are not shown");
    return false;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  // On the heap: the receiver's stack is small.
  std::vector<char> names(16384);
  if (getpwnam_r(fields[2].c_str(), &entry, names.data(), names.size(), &found) != 0 ||
      found == nullptr) {
    Kolvane::Tracer("NotifyUser")
        .printQuietly("job of a user unknown here (%s): its messages are not shown",
                      fields[2].c_str());
    return false;
  }
  uid = found->pw_uid;
  return true;
}

void notify_user(const char* message, uid_t recipient) {
  std::vector<std::unique_ptr<Error>> failures;
  try {
    // The hook waits for this call: the desktop message gets a bounded
    // share of its time, however the notifier's port behaves.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kNotifyLimitMs);
    // A notifier whose accept queue is full would have the connection
    // request retried by the kernel for minutes.
    TCPClient client;
    client.connectTimeout = kNotifyLimitMs;
    client.failures = &failures;
    std::string host = "localhost";
    std::string port = "7001";
    client.Open(host, port);
    // Not a byte for a listener of someone else's.
    if (!ForRecipient(client.fd, recipient)) return;
    client.Add("Status de impressão");
    client.Add(message);
    client.Add("printer-error");
    client.End();
    Send(client, deadline);
  } catch (Error* error) {
    std::unique_ptr<Error> failure(error);
    Presence& presence = NotifierPresence();
    bool first;
    {
      std::lock_guard<std::mutex> hold(presence.lock);
      first = !presence.missing;
      presence.missing = true;
      ++presence.unshown;
    }
    // Reported when it goes missing; then only counted.
    if (first) {
      for (std::unique_ptr<Error>& each : failures) Kolvane::Report(each.release());
      Kolvane::Report(failure.release());
    }
    return;
  }
  Presence& presence = NotifierPresence();
  unsigned long unshown = 0;
  {
    std::lock_guard<std::mutex> hold(presence.lock);
    if (presence.missing) unshown = presence.unshown;
    presence.missing = false;
    presence.unshown = 0;
  }
  if (unshown > 0)
    Kolvane::Report(new Error(("O notificador da área de trabalho voltou a responder; " +
                               std::to_string(unshown) +
                               " mensagem(ns) não foi(ram) mostrada(s) enquanto faltava.")
                                  .c_str()));
}
