#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "Accountant.h"
#include "Request.h"
#include "Storage.h"

namespace kvserver {

// The accounting server's event loop: one thread, one epoll set, every agent
// connection non-blocking and kept open for as long as the agent likes.
//
// Each round reads what the ready connections sent, runs every complete
// request of the round in one transaction of the store, commits, and only
// then writes the answers: an answer never leaves before its charge is
// durable, and one commit (one fsync) serves all the connections of a round.
//
// Bounds on what comes in: a line is at most Request::kMaxLine bytes; each
// connection may send `rate` requests a second on average (bursts of
// `burst`); at most `maxPerAddress` connections from one address and
// `maxConnections` in all (more are accepted and closed at once); a line
// must arrive whole within `lineTimeoutMs` of its first byte. An idle
// connection holds no buffer: its input and output strings are released as
// soon as they are empty.
//
// Threads: Listen and Run on one thread (Run blocks until stopped); Stop from
// any thread or a signal handler. Run throws std::system_error when the loop
// itself fails (epoll); failures of single connections are traced and cost
// only that connection; storage failures are answered "not accounted".
class Server {
 public:
  struct Settings {
    Accountant::Settings accounting;
    size_t maxConnections = 20000;
    int maxPerAddress = 256;
    int rate = 200;    // requests a second per connection, on average
    int burst = 1000;  // requests a connection may send at once
    // How long a line may take to arrive once its first byte has: a
    // connection that keeps a line half sent longer is closed.
    int lineTimeoutMs = 30000;
  };

  Server(Storage& storage, const Settings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address`:`port` (IPv4, port 0 for any) and listens. Returns the
  // port bound. Throws std::system_error.
  int Listen(const std::string& address, int port);
  void Run();
  // Ends Run after its current round (answers already due are sent). Only
  // writes one eventfd counter: safe in a signal handler.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    in_addr_t address = 0;
    std::string in;      // bytes not yet a complete line
    std::string out;     // answers not yet sent
    int64_t tokens = 0;  // rate bucket, in thousandths of a request
    int64_t refilledMs = 0;
    bool ended = false;       // the peer sent its last byte, or must be closed
    bool waitingOut = false;  // registered for output instead of input
    uint64_t serial = 0;      // tells a reused descriptor's connections apart
    int64_t lineSinceMs = 0;  // when the unfinished line in `in` began
    bool timed = false;       // has its entry in lineDeadlines_
  };
  struct Pending {
    Connection* connection;
    Request request;
  };

  void Accept();
  void Admit(int fd, in_addr_t address);
  void ReadFrom(Connection& c);
  void TakeLines(Connection& c);
  bool TakeToken(Connection& c);
  void Process();
  std::string Handle(const Request& request, int64_t now, Accountant& accountant);
  static std::string NotAccounted(const Request& request);
  void Flush(Connection& c);
  // Closes the connection; frees it at once when `freeNow` (`c` is gone
  // then), else at the end of the round.
  void Close(Connection& c, bool freeNow = false);
  void Watch(Connection& c, bool out);
  // Closes the connections whose unfinished line is past its time; returns
  // the epoll_wait time-out until the next such deadline (-1: none).
  int ExpireLines();

  Storage& storage_;
  Settings settings_;
  int epoll_ = -1;
  int listener_ = -1;
  int wake_ = -1;
  int spare_ = -1;  // kept to be given up when descriptors run out
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> byFd_;
  std::unordered_map<in_addr_t, int> perAddress_;
  size_t connections_ = 0;
  std::vector<Pending> pending_;
  std::vector<Connection*> touched_;
  std::vector<int> closed_;  // slots of byFd_ to free at the end of the round
  // One entry per connection with an unfinished line: (deadline, fd,
  // serial), the earliest on top.
  struct Deadline {
    int64_t atMs;
    int fd;
    uint64_t serial;
    bool operator>(const Deadline& other) const { return atMs > other.atMs; }
  };
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> lineDeadlines_;
  uint64_t serials_ = 0;
};

}  // namespace kvserver
