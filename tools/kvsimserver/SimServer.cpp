#include "SimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Thread.h"  // kThreadStackSize only; nothing of the runtime is linked

namespace kvsim {

namespace {

struct Connection {
  SimServer* server;
  int fd;
  unsigned long number;
};

// Set by the SIGUSR1 handler; taken by the accepting thread, the only one
// that lets the signal in, and only while it waits in ppoll.
std::atomic<bool> signalTaken{false};

void TakeSignal(int) { signalTaken = true; }

std::string ErrnoText(const char* what) {
  char text[256];
  // The GNU strerror_r returns its text, which need not be `text`.
  return std::string(what) + ": " + strerror_r(errno, text, sizeof text);
}

// Sends all of `bytes`; false when the peer has gone. MSG_NOSIGNAL: a peer
// that closed must not end the server with SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Scripted delays are part of what the server simulates (a slow server), not
// a way of waiting for something.
void Pause(unsigned long milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A test's latch: the reply waits until the test writes a byte to the FIFO
// (opening it blocks until the test holds it open too).
void AwaitFifo(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

SimServer::SimServer(const SimOptions& options)
    : options(options),
      nextRegistrationId(options.firstRegistrationId),
      nextJobId(options.firstJobId) {}

SimServer::~SimServer() {
  if (listenFd >= 0) close(listenFd);
  if (journalFd >= 0) close(journalFd);
  if (recordFd > STDOUT_FILENO) close(recordFd);
}

void SimServer::Trace(const char* format, ...) {
  if (options.quiet) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // One call per line, so lines of different connections do not mix.
  fprintf(stderr, "kvsimserver: %s\n", line);
}

bool SimServer::Open(std::string& error) {
  if (options.record == "-") {
    recordFd = STDOUT_FILENO;
  } else {
    // Appended, so a test may restart the server and keep one record.
    recordFd = open(options.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (recordFd < 0) {
      error = ErrnoText(("open " + options.record).c_str());
      return false;
    }
  }

  if (!options.journal.empty()) {
    journalFd = open(options.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd < 0) {
      error = ErrnoText(("open " + options.journal).c_str());
      return false;
    }
  }

  if (options.slowAfterSignalMs != 0) {
    struct sigaction action {};
    action.sa_handler = TakeSignal;
    sigemptyset(&action.sa_mask);
    // Blocked everywhere (connection threads inherit this mask) except in
    // the accepting thread's ppoll, which it interrupts: a signal is never
    // left unnoticed between a check of the flag and the wait.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (sigaction(SIGUSR1, &action, nullptr) != 0 ||
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) {
      error = ErrnoText("sigaction");
      return false;
    }
  }

  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    error = ErrnoText("socket");
    return false;
  }
  // A test may start a new server on the port of one it has just killed.
  const int on = 1;
  if (setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    error = ErrnoText("setsockopt(SO_REUSEADDR)");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);  // checked by SimOptions
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = ErrnoText(("bind " + options.address + ":" + std::to_string(options.port)).c_str());
    return false;
  }
  if (options.slowAfterSignalMs != 0 && fcntl(listenFd, F_SETFL, O_NONBLOCK) != 0) {
    error = ErrnoText("fcntl(O_NONBLOCK)");
    return false;
  }
  if (listen(listenFd, 128) != 0) {
    error = ErrnoText("listen");
    return false;
  }
  socklen_t length = sizeof address;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = ErrnoText("getsockname");
    return false;
  }
  port = ntohs(address.sin_port);
  return true;
}

bool SimServer::Run(std::string& error) {
  unsigned long connections = 0;
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGUSR1);
  for (;;) {
    if (options.slowAfterSignalMs != 0) {
      if (signalTaken.exchange(false)) {
        std::lock_guard<std::mutex> hold(lock);
        slowNext = true;
        Journal("armed\t" + std::to_string(getpid()));
      }
      pollfd wait{listenFd, POLLIN, 0};
      if (ppoll(&wait, 1, nullptr, &waitMask) < 0 && errno != EINTR) {
        error = ErrnoText("ppoll");
        return false;
      }
      if (!(wait.revents & POLLIN)) continue;
    }
    // Non-blocking when ppoll waits instead (a connection reset after ppoll
    // saw it must not block this thread in accept4).
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that was reset before it was accepted, or a signal, is
      // no reason to stop serving.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EAGAIN) continue;
      error = ErrnoText("accept4");
      return false;
    }
    // Replies are small and go out one per message; do not hold them back.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Connection* connection = new Connection{this, fd, ++connections};
    Trace("connection %lu: open", connection->number);
    Journal("open\t" + std::to_string(getpid()) + "\t" + std::to_string(connection->number));
    pthread_attr_t attr;
    int result = pthread_attr_init(&attr);
    if (result == 0) {
      result = pthread_attr_setstacksize(&attr, kThreadStackSize);
      if (result == 0) result = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      if (result == 0) result = pthread_create(&thread, &attr, Serve, connection);
      pthread_attr_destroy(&attr);
    }
    if (result != 0) {
      Trace("connection %lu: no thread to serve it (%s); closed", connection->number,
            strerror(result));
      CloseConnection(fd, connection->number);
      delete connection;
    }
  }
}

void* SimServer::Serve(void* argument) {
  Connection* connection = static_cast<Connection*>(argument);
  // Only std::bad_alloc could leave ServeConnection; it must not leave the
  // thread, and the descriptor is closed either way.
  try {
    connection->server->ServeConnection(connection->fd, connection->number);
  } catch (...) {
    connection->server->CloseConnection(connection->fd, connection->number);
  }
  delete connection;
  return nullptr;
}

void SimServer::ServeConnection(int fd, unsigned long number) {
  std::string pending;
  char chunk[2048];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trace("connection %lu: %s", number, ErrnoText("recv").c_str());
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    // Several messages may come in one receive, and one message in several.
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!HandleMessage(fd, number, pending.substr(start, end + 1 - start))) {
        CloseConnection(fd, number);
        return;
      }
    }
    pending.erase(0, start);
  }
  if (!pending.empty())
    Trace("connection %lu: unterminated bytes dropped: \"%s\"", number, Printable(pending).c_str());
  Trace("connection %lu: closed by the peer", number);
  CloseConnection(fd, number);
}

void SimServer::CloseConnection(int fd, unsigned long number) {
  close(fd);
  // After the close: whoever reads this line knows the server is done with
  // everything the peer sent on it.
  Journal("closed\t" + std::to_string(getpid()) + "\t" + std::to_string(number));
}

void SimServer::Journal(const std::string& line) {
  if (journalFd < 0) return;
  std::string text = line + "\n";
  if (options.clock) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    text = std::to_string(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000) +
           "\t" + text;
  }
  // O_APPEND and one write: the line lands whole at the end of the file, even
  // with other writers; a journal that cannot be written is not worth
  // stopping the server for.
  if (write(journalFd, text.data(), text.size()) < 0)
    Trace("journal: %s", ErrnoText("write").c_str());
}

void SimServer::Record(const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(recordFd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Say it once; the server goes on serving without a record.
      if (!recordFailed) Trace("record: %s", ErrnoText("write").c_str());
      recordFailed = true;
      return;
    }
    written += static_cast<size_t>(n);
  }
}

bool SimServer::HandleMessage(int fd, unsigned long number, const std::string& message) {
  const std::string kind = message.substr(0, message.find_first_of("\t\n"));
  SimPlan plan;
  std::string reply;
  unsigned long index = 0;
  unsigned long serial = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    index = ++received[kind];
    ++receivedAll;
    // Recorded before anything is answered: whoever got the reply can read
    // the message from the record.
    Record(message);
    serial = receivedAll;
    Journal("read\t" + std::to_string(getpid()) + "\t" + std::to_string(number) + "\t" +
            std::to_string(serial) + "\t" + Printable(message));
    plan = options.script.Decide(kind, index, receivedAll);
    if (slowNext && kind == "ACC") {
      slowNext = false;
      plan.delayMs += options.slowAfterSignalMs;
    }
    const bool replying =
        plan.action == SimPlan::Action::kReply || plan.action == SimPlan::Action::kCut;
    if (replying && kind == "REG") {
      reply = std::to_string(plan.status) + '\t' + std::to_string(nextRegistrationId++) + '\n';
    } else if (replying && kind == "ACC") {
      reply = std::to_string(plan.status) + '\t' + std::to_string(nextJobId++) + '\t' +
              (plan.hasMessage ? plan.message : options.message) + '\n';
    }
  }
  const std::string what = kind + " #" + std::to_string(index);
  if (plan.delayMs != 0) Pause(plan.delayMs);
  if (!plan.awaitFifo.empty()) AwaitFifo(plan.awaitFifo);

  bool keepOpen = true;
  switch (plan.action) {
    case SimPlan::Action::kReply:
      break;
    case SimPlan::Action::kSilent:
      Trace("connection %lu: %s: not answered", number, what.c_str());
      return true;
    case SimPlan::Action::kClose:
      Trace("connection %lu: %s: closing without a reply", number, what.c_str());
      return false;
    case SimPlan::Action::kCut: {
      size_t length = reply.size();
      if (plan.cutBytes >= 0) {
        length = static_cast<size_t>(plan.cutBytes);
      } else if (reply.find('\t') != std::string::npos) {
        length = reply.find('\t') + 1;  // the status field and its tab
      }
      reply = reply.substr(0, length);
      keepOpen = false;
      break;
    }
    case SimPlan::Action::kRaw:
      reply = plan.raw;
      break;
  }
  if (reply.empty()) {
    Trace("connection %lu: %s: \"%s\" recorded%s", number, what.c_str(), Printable(message).c_str(),
          keepOpen ? "" : "; closing");
    return keepOpen;
  }
  if (!SendAll(fd, reply)) {
    Trace("connection %lu: %s: %s", number, what.c_str(), ErrnoText("send").c_str());
    return false;
  }
  // A cut reply is no answer: the peer cannot take it as one.
  Journal((keepOpen ? "answered\t" : "cut\t") + std::to_string(getpid()) + "\t" +
          std::to_string(number) + "\t" + std::to_string(serial) + "\t" + Printable(reply));
  Trace("connection %lu: %s: \"%s\" answered \"%s\"%s", number, what.c_str(),
        Printable(message).c_str(), Printable(reply).c_str(), keepOpen ? "" : "; closing");
  return keepOpen;
}

}  // namespace kvsim
