#include "Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Thread.h"
#include "Tracer.h"

namespace kvserver {

namespace {

// Events taken from one epoll_wait; more wait for the next round.
const int kEvents = 256;
// Bytes read from one connection in one round: a connection that sends more
// waits for the next round instead of keeping the others waiting.
const size_t kReadPerRound = 16384;
// Connections accepted in one round, for the same reason.
const int kAcceptsPerRound = 256;
// The store's thread runs the engine's library (SQLite's statement engine,
// libpq), which wants more room than the system's other workers.
const size_t kStoreStack = kThreadStackSize > 262144 ? kThreadStackSize : 262144;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int64_t NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string AddressText(in_addr_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  struct in_addr in {};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

Kolvane::Tracer Trace() { return Kolvane::Tracer("Server"); }

}  // namespace

Server::Server(Storage& storage, const Settings& settings)
    : storage_(storage), settings_(settings) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) ThrowErrno("epoll_create1");
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) ThrowErrno("eventfd");
  stored_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stored_ < 0) ThrowErrno("eventfd");
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  for (int fd : {wake_, stored_}) {
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) ThrowErrno("epoll_ctl");
  }
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pthread_attr_t attributes;
  int failed = pthread_attr_init(&attributes);
  if (failed == 0) failed = pthread_attr_setstacksize(&attributes, kStoreStack);
  if (failed == 0) failed = pthread_create(&storer_, &attributes, StoreThread, this);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    close(spare_);
    close(stored_);
    close(wake_);
    close(epoll_);
    throw std::system_error(failed, std::generic_category(), "pthread_create");
  }
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  handed_.notify_one();
  pthread_join(storer_, nullptr);
  for (auto& c : byFd_) {
    if (c && c->fd >= 0) close(c->fd);
  }
  if (listener_ >= 0) close(listener_);
  if (spare_ >= 0) close(spare_);
  close(stored_);
  close(wake_);
  close(epoll_);
}

int Server::Listen(const std::string& address, int port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "listen address " + address);
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) ThrowErrno("socket");
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) ThrowErrno("bind");
  if (listen(listener_, SOMAXCONN) < 0) ThrowErrno("listen");
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) < 0) ThrowErrno("epoll_ctl");
  socklen_t size = sizeof sa;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &size);
  return ntohs(sa.sin_port);
}

void Server::Stop() {
  uint64_t one = 1;
  // Nothing to do if it fails: the counter is already set (EAGAIN).
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;
}

void Server::Run() {
  Trace().printQuietly("serving");
  struct epoll_event events[kEvents];
  while (!stopping_) {
    if (storing_ && next_.requests.size() >= kMaxBatch) {
      // Enough waits for the store: what comes meanwhile waits in the sockets.
      WaitStored();
      TakeAnswers();
    }
    int n = epoll_wait(epoll_, events, kEvents, ExpireLines());
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal must not end the loop
      ThrowErrno("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_) {
        stopping_ = true;
      } else if (fd == stored_) {
        TakeAnswers();
      } else if (fd == listener_) {
        Accept();
      } else if (static_cast<size_t>(fd) < byFd_.size() && byFd_[fd]) {
        Connection& c = *byFd_[fd];
        touched_.push_back(&c);
        if (c.waitingOut) continue;  // flushed below
        ReadFrom(c);
      }
    }
    if (!storing_ && !next_.requests.empty()) {
      if (OneSender(next_)) {
        // Nothing else to read meanwhile: handing the batch over would only
        // add two thread switches to the agent's wait.
        Process(next_);
        Deliver(next_);
        next_ = Batch();
      } else {
        Hand();
      }
    }
    for (Connection* c : touched_) Flush(*c);
    for (Connection* c : touched_) {
      if (c->fd >= 0 && c->ended && c->out.empty() && c->awaiting == 0) Close(*c);
    }
    touched_.clear();
    // Closed connections are freed only now: touched_ may name one twice.
    for (int fd : closed_) byFd_[fd].reset();
    closed_.clear();
  }
  Finish();
  Trace().printQuietly("stopped");
}

void Server::Hand() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    batch_ = std::move(next_);
    full_ = true;
  }
  next_ = Batch();
  storing_ = true;
  handed_.notify_one();
}

void Server::TakeAnswers() {
  uint64_t count = 0;
  // Nothing to do if it fails: the counter was already taken (EAGAIN).
  ssize_t ignored = read(stored_, &count, sizeof count);
  (void)ignored;
  Batch done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (full_) return;  // not answered yet
    done = std::move(batch_);
    batch_ = Batch();
  }
  storing_ = false;
  Deliver(done);
}

bool Server::OneSender(const Batch& batch) {
  for (const auto& from : batch.from) {
    if (from != batch.from.front()) return false;
  }
  return true;
}

void Server::Deliver(const Batch& batch) {
  for (size_t i = 0; i < batch.from.size(); ++i) {
    const auto [fd, serial] = batch.from[i];
    Connection* c = static_cast<size_t>(fd) < byFd_.size() ? byFd_[fd].get() : nullptr;
    if (!c || c->serial != serial || c->fd < 0) continue;  // gone since
    c->out += batch.answers[i];
    --c->awaiting;
    touched_.push_back(c);
  }
}

void Server::WaitStored() {
  struct pollfd ready {};
  ready.fd = stored_;
  ready.events = POLLIN;
  // The store's thread always answers: a failed commit is an answer too.
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

void Server::Finish() {
  while (storing_ || !next_.requests.empty()) {
    if (!storing_) Hand();
    WaitStored();
    TakeAnswers();
  }
  for (Connection* c : touched_) Flush(*c);
  touched_.clear();
}

void* Server::StoreThread(void* self) {
  static_cast<Server*>(self)->Store();
  return nullptr;
}

void Server::Store() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    handed_.wait(guard, [this] { return full_ || quit_; });
    if (!full_) return;
    // The batch is this thread's until full_ is cleared.
    guard.unlock();
    Process(batch_);
    guard.lock();
    full_ = false;
    uint64_t one = 1;
    // Nothing to do if it fails: the counter is already set.
    ssize_t ignored = write(stored_, &one, sizeof one);
    (void)ignored;
  }
}

void Server::Accept() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    struct sockaddr_in peer {};
    socklen_t size = sizeof peer;
    int fd =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd, peer.sin_addr.s_addr);
      continue;
    }
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
    if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
      // Out of descriptors: the waiting connection would keep the listener
      // ready for ever. Give up the spare to take it and close it.
      close(spare_);
      int taken = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (taken >= 0) close(taken);
      spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      Trace().printQuietly("out of descriptors: a connection was refused");
      return;
    }
    Trace().printQuietly("accept failed: errno %d", errno);
    return;
  }
}

void Server::Admit(int fd, in_addr_t address) {
  int& fromThere = perAddress_[address];
  if (connections_ >= settings_.maxConnections || fromThere >= settings_.maxPerAddress) {
    Trace().printQuietly("connection from %s refused: %s", AddressText(address).c_str(),
                         fromThere >= settings_.maxPerAddress ? "too many from that address"
                                                              : "too many connections");
    if (fromThere == 0) perAddress_.erase(address);
    close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->address = address;
  c->tokens = static_cast<int64_t>(settings_.burst) * 1000;
  c->refilledMs = NowMs();
  c->serial = ++serials_;
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
    Trace().printQuietly("epoll_ctl failed: errno %d", errno);
    if (fromThere == 0) perAddress_.erase(address);
    close(fd);
    return;
  }
  if (byFd_.size() <= static_cast<size_t>(fd)) byFd_.resize(fd + 1);
  byFd_[fd] = std::move(c);
  ++fromThere;
  ++connections_;
}

void Server::ReadFrom(Connection& c) {
  if (c.ended) return;
  if (c.in.empty()) c.lineSinceMs = NowMs();
  char buffer[4096];
  size_t total = 0;
  while (total < kReadPerRound) {
    ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      c.in.append(buffer, got);
      total += got;
      TakeLines(c);
      if (c.ended) return;
      // Less than asked for: the socket is empty for now, and another recv
      // would only say so. What comes later wakes the loop again.
      if (static_cast<size_t>(got) < sizeof buffer) break;
      continue;
    }
    if (got == 0) {
      c.ended = true;  // its requests so far are still answered
    } else if (errno != EAGAIN && errno != EINTR) {
      c.ended = true;
      c.out.clear();  // nobody left to send to
    }
    break;
  }
}

bool Server::TakeToken(Connection& c) {
  int64_t now = NowMs();
  int64_t full = static_cast<int64_t>(settings_.burst) * 1000;
  c.tokens += (now - c.refilledMs) * settings_.rate;  // thousandths per ms
  if (c.tokens > full) c.tokens = full;
  c.refilledMs = now;
  if (c.tokens < 1000) return false;
  c.tokens -= 1000;
  return true;
}

void Server::TakeLines(Connection& c) {
  size_t start = 0;
  for (;;) {
    size_t end = c.in.find('\n', start);
    if (end == std::string::npos) break;
    if (!TakeToken(c)) {
      Trace().printQuietly("connection from %s closed: more than %d requests a second",
                           AddressText(c.address).c_str(), settings_.rate);
      c.ended = true;
      break;
    }
    Request request = Request::Parse(std::string_view(c.in).substr(start, end - start));
    start = end + 1;
    bool answered = request.kind == Request::Kind::kReg || request.kind == Request::Kind::kAcc;
    if (!request.valid) {
      Trace().printQuietly("malformed request from %s: %s", AddressText(c.address).c_str(),
                           request.why.c_str());
    }
    if (!request.valid && !answered) {
      // Nothing to answer, and what follows cannot be trusted to be in step.
      c.ended = true;
      break;
    }
    next_.requests.push_back(std::move(request));
    next_.from.emplace_back(c.fd, c.serial);
    ++c.awaiting;
  }
  if (c.ended) {
    std::string().swap(c.in);
    return;
  }
  c.in.erase(0, start);
  if (!c.in.empty() && start > 0) c.lineSinceMs = NowMs();  // a new line began
  if (c.in.size() >= Request::kMaxLine) {
    Trace().printQuietly("connection from %s closed: line too long",
                         AddressText(c.address).c_str());
    c.ended = true;
  }
  if (c.in.empty() || c.ended) {
    std::string().swap(c.in);
  } else if (!c.timed) {
    lineDeadlines_.push({c.lineSinceMs + settings_.lineTimeoutMs, c.fd, c.serial});
    c.timed = true;
  }
}

std::string Server::Handle(const Request& request, int64_t now, Accountant& accountant) {
  switch (request.kind) {
    case Request::Kind::kReg:
      if (!request.valid) return Accountant::RegisterReply(Accountant::kRefused, 0);
      return Accountant::RegisterReply(0, accountant.Register(request, now));
    case Request::Kind::kAcc:
      if (!request.valid) {
        return Accountant::JobReply(
            {Accountant::kMalformed, 0, "Pedido de contabilização inválido: " + request.why});
      }
      return Accountant::JobReply(accountant.Job(request, now));
    case Request::Kind::kDel:
      accountant.Delete(request);
      return "";
    case Request::Kind::kUnreg:
      Trace().printQuietly("workstation %lld unregistered",
                           static_cast<long long>(request.registration));
      return "";
    default:
      return "";
  }
}

std::string Server::NotAccounted(const Request& request) {
  if (request.kind == Request::Kind::kReg) {
    return Accountant::RegisterReply(Accountant::kRefused, 0);
  }
  if (request.kind == Request::Kind::kAcc) {
    return Accountant::JobReply(
        {Accountant::kNotAccounted, 0, "O servidor não pôde contabilizar a impressão."});
  }
  return "";
}

void Server::Process(Batch& batch) {
  const std::vector<Request>& requests = batch.requests;
  batch.answers.assign(requests.size(), std::string());
  int64_t now = time(nullptr);
  try {
    Accountant accountant(storage_, settings_.accounting);
    try {
      storage_.Begin();
      for (size_t i = 0; i < requests.size(); ++i) {
        batch.answers[i] = Handle(requests[i], now, accountant);
      }
      storage_.Commit();
    } catch (const std::exception& e) {
      storage_.Rollback();
      Trace().printQuietly("storage failed, %zu requests not accounted: %s", requests.size(),
                           e.what());
      for (size_t i = 0; i < requests.size(); ++i) {
        batch.answers[i] = requests[i].valid ? NotAccounted(requests[i])
                                             : Handle(requests[i], now, accountant);
      }
    }
  } catch (...) {
    // Out of memory while answering a failure: nothing of the batch was
    // committed, and no exception may leave this thread.
    storage_.Rollback();
    for (size_t i = 0; i < requests.size(); ++i) batch.answers[i].clear();
  }
}

int Server::ExpireLines() {
  int64_t now = NowMs();
  while (!lineDeadlines_.empty()) {
    Deadline next = lineDeadlines_.top();
    if (next.atMs > now) {
      return static_cast<int>(std::min<int64_t>(next.atMs - now, 60000));
    }
    lineDeadlines_.pop();
    Connection* c = static_cast<size_t>(next.fd) < byFd_.size() ? byFd_[next.fd].get() : nullptr;
    if (!c || c->serial != next.serial || c->fd < 0) continue;  // gone since
    c->timed = false;
    if (c->in.empty()) continue;  // its line came whole
    if (c->lineSinceMs + settings_.lineTimeoutMs > now) {
      // A later line is unfinished now: its own deadline.
      lineDeadlines_.push({c->lineSinceMs + settings_.lineTimeoutMs, c->fd, c->serial});
      c->timed = true;
      continue;
    }
    Trace().printQuietly("connection from %s closed: a line unfinished for %d ms",
                         AddressText(c->address).c_str(), settings_.lineTimeoutMs);
    c->ended = true;
    std::string().swap(c->in);
    // Closed now, not at the end of a round: a connection accepted in the
    // coming round may take the same descriptor.
    if (c->out.empty() && c->awaiting == 0) {
      Close(*c, true);
    } else if (c->awaiting > 0 && !c->waitingOut) {
      Unwatch(*c);
    }
  }
  return -1;
}

void Server::Watch(Connection& c, bool out) {
  if (c.watched && c.waitingOut == out) return;
  struct epoll_event ev {};
  ev.events = out ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
  ev.data.fd = c.fd;
  if (epoll_ctl(epoll_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) < 0) {
    c.ended = true;
    c.out.clear();
    return;
  }
  c.watched = true;
  c.waitingOut = out;
}

void Server::Unwatch(Connection& c) {
  if (!c.watched) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.watched = false;
}

void Server::Flush(Connection& c) {
  if (c.fd < 0) return;
  while (!c.out.empty()) {
    ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      c.out.erase(0, sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The agent reads slowly: stop reading from it until it has caught up,
      // so its answers cannot pile up without bound.
      Watch(c, true);
      return;
    }
    c.ended = true;
    c.out.clear();
  }
  std::string().swap(c.out);
  if (!c.ended) {
    Watch(c, false);
  } else {
    // Nothing more is read from it: it waits only for its answers, if any.
    Unwatch(c);
    c.waitingOut = false;
  }
}

void Server::Close(Connection& c, bool freeNow) {
  const int fd = c.fd;
  Unwatch(c);
  close(fd);
  c.fd = -1;
  auto found = perAddress_.find(c.address);
  if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
  --connections_;
  if (freeNow) {
    byFd_[fd].reset();
  } else {
    closed_.push_back(fd);
  }
}

}  // namespace kvserver
