#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HttpRequest.h"
#include "Storage.h"

namespace kvserver {

// The web report's small HTTP/1.1 server: GET (or HEAD) "/" gives the
// report page, "/data.json" its figures, anything else 404; other methods
// 405, a malformed head 400, an oversized one 431. One thread polls the
// listening socket and at most kMaxClients connections; each connection
// carries one request and is closed after the answer, or when it has not
// finished within kClientMillis. Read-only: it reads the store and nothing
// else. Used by one thread (the program's main).
class ReportServer {
 public:
  static constexpr int kMaxClients = 32;
  static constexpr int kClientMillis = 10000;

  struct Settings {
    std::string address = "127.0.0.1";  // loopback unless the site says otherwise
    int port = 7080;                    // 0: any free port (tests)
    int days = 31;                      // a request may ask ?days=N up to ReportPage::kMaxDays
  };

  // `clock` gives the current Unix time (tests fix it).
  ReportServer(Storage& store, const Settings& settings, std::function<int64_t()> clock);
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // Binds and listens; throws std::runtime_error naming the address.
  void Listen();
  int port() const { return port_; }
  // Serves until `stopFd` becomes readable (a signalfd, an eventfd).
  void Serve(int stopFd);
  // The whole response to one request head.
  std::string Respond(HttpRequest::Status status, const HttpRequest& request);

 private:
  struct Client {
    int fd;
    int64_t deadline;  // monotonic milliseconds
    std::string in;
    std::string out;
    size_t sent = 0;
  };
  void Accept(int64_t nowMs);
  // Returns false when the client is done (answered, failed or timed out).
  bool Step(Client& client, short events);

  Storage& store_;
  Settings settings_;
  std::function<int64_t()> clock_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<Client> clients_;
};

}  // namespace kvserver
