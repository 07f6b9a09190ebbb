/*
 * Answers report requests over non-blocking TCP from one poll loop. Listen must succeed before
 * Serve runs; each round of Serve waits for the nearest deadline, passes ready connections to
 * Step, drops the finished ones and then takes new ones through Accept. Step gathers bytes until
 * HttpRequest::Parse reports something other than incomplete, gets the whole response from Respond
 * and sends it, over several rounds if the socket fills. Deadlines follow the monotonic clock,
 * while the report's day span follows the injected clock_.
 */
#include "ReportServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ReportPage.h"

namespace kvserver {

namespace {

// Deadlines are set and compared in this clock because a change of the system time does not move
// it.
int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sixteen random bytes become 32 hex digits, high half first: 0xa7 gives "a7". Hex needs no
// escaping in a header or an HTML attribute.
std::string Nonce() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("getrandom failed");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Content-Length counts the body even for HEAD, which leaves the body out. `extra` must be empty
// or whole header lines ending in CRLF, since the blank line that closes the head follows it
// directly.
std::string Response(const std::string& status, const std::string& type, const std::string& body,
                     bool head, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: no-referrer\r\nConnection: close\r\n" +
         extra + "\r\n" + (head ? "" : body);
}

std::string Plain(const std::string& status, bool head, const std::string& extra = "") {
  return Response(status, "text/plain; charset=utf-8", status + "\n", head, extra);
}

}  // namespace

ReportServer::ReportServer(Storage& store, const Settings& settings, std::function<int64_t()> clock)
    : store_(store), settings_(settings), clock_(std::move(clock)) {}

ReportServer::~ReportServer() {
  for (Client& client : clients_) close(client.fd);
  if (listener_ >= 0) close(listener_);
}

void ReportServer::Listen() {
  const std::string where = settings_.address + ":" + std::to_string(settings_.port);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings_.port));
  if (inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + settings_.address);
  // Stored in the member before the later steps, so that the destructor closes the socket when one
  // of them throws.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0)
    throw std::runtime_error("cannot listen on " + where + ": " + strerror(errno));
  // With port 0 the kernel picks the port, so the bound address is read back for port().
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// The parse status is tested before `request` is looked at, then method and path, so the store is
// read only for a request that asks for figures.
std::string ReportServer::Respond(HttpRequest::Status status, const HttpRequest& request) {
  if (status == HttpRequest::Status::kTooLarge)
    return Plain("431 Request Header Fields Too Large", false);
  if (status != HttpRequest::Status::kComplete) return Plain("400 Bad Request", false);
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head)
    return Plain("405 Method Not Allowed", false, "Allow: GET, HEAD\r\n");
  if (request.path != "/" && request.path != "/data.json") return Plain("404 Not Found", head);
  const long days =
      HttpRequest::QueryNumber(request.query, "days", settings_.days, ReportPage::kMaxDays);
  std::string data;
  try {
    data = ReportPage::Data(store_, clock_(), static_cast<int>(days));
  } catch (const StorageError&) {
    return Plain("503 Service Unavailable", head);
  }
  if (request.path == "/data.json") return Response("200 OK", "application/json", data, head);
  // The same nonce goes into the page and the policy header; if they differed, the browser would
  // block the page's own style and script.
  const std::string nonce = Nonce();
  return Response("200 OK", "text/html; charset=utf-8", ReportPage::Html(data, nonce), head,
                  "Content-Security-Policy: default-src 'none'; script-src 'nonce-" + nonce +
                      "'; style-src 'nonce-" + nonce +
                      "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n");
}

// Connections beyond kMaxClients stay in the listen queue until a place is free. The listener is
// non-blocking, so accept4 on an empty queue returns instead of stalling the loop.
void ReportServer::Accept(int64_t nowMs) {
  while (clients_.size() < static_cast<size_t>(kMaxClients)) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
    clients_.push_back({fd, nowMs + kClientMillis, "", "", 0});
  }
}

bool ReportServer::Step(Client& client, short events) {
  if (events & (POLLERR | POLLNVAL)) return false;
  // POLLHUP leads to a read too: bytes may still be waiting, and a recv of 0 then tells the end.
  // Once there is an answer, nothing more is read.
  if (client.out.empty() && (events & (POLLIN | POLLHUP))) {
    char buffer[4096];
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    client.in.append(buffer, static_cast<size_t>(got));
    HttpRequest request;
    // All input so far is parsed again after each piece, so a head may arrive split at any byte.
    const HttpRequest::Status status = HttpRequest::Parse(client.in, request);
    if (status == HttpRequest::Status::kIncomplete) return true;
    client.out = Respond(status, request);
    client.in.clear();
    client.in.shrink_to_fit();
  }
  // A fresh answer is tried at once, without waiting for POLLOUT. If the socket takes 60000 of
  // 100000 bytes, `sent` becomes 60000 and a later round continues from there.
  if (!client.out.empty() && (events & POLLOUT || client.sent == 0)) {
    const ssize_t put = send(client.fd, client.out.data() + client.sent,
                             client.out.size() - client.sent, MSG_NOSIGNAL);
    if (put < 0) return errno == EAGAIN || errno == EINTR;
    client.sent += static_cast<size_t>(put);
    return client.sent < client.out.size();
  }
  return true;
}

void ReportServer::Serve(int stopFd) {
  std::vector<struct pollfd> fds;
  for (;;) {
    const int64_t now = MonotonicMs();
    // -1 waits without limit, for when there are no clients. Otherwise the smallest remainder
    // wins: 7000 and 1000 ms left give 1000, and a passed deadline gives 0.
    int timeout = -1;
    for (const Client& client : clients_) {
      const int64_t left = client.deadline > now ? client.deadline - now : 0;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    // Entry 0 is stopFd, entry 1 the listener, and entry i + 2 belongs to clients_[i]. With all
    // places taken the listener asks for no events, or a queued connection would wake poll again
    // and again.
    fds.assign({{stopFd, POLLIN, 0},
                {listener_, static_cast<short>(clients_.size() < kMaxClients ? POLLIN : 0), 0}});
    for (const Client& client : clients_)
      fds.push_back({client.fd, static_cast<short>(client.out.empty() ? POLLIN : POLLOUT), 0});
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    if (fds[0].revents) return;
    const int64_t after = MonotonicMs();
    std::vector<Client> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& client = clients_[i];
      const short events = fds[i + 2].revents;
      // A client past its deadline is closed even if Step has just made progress.
      if ((events == 0 && client.deadline > after) ||
          (events && Step(client, events) && client.deadline > after)) {
        kept.push_back(std::move(client));
      } else {
        close(client.fd);
      }
    }
    clients_ = std::move(kept);
    // Accept comes last because it appends to clients_, which has to match fds while the loop
    // above runs.
    if (fds[1].revents & POLLIN) Accept(after);
  }
}

}  // namespace kvserver
