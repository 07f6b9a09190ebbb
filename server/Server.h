#pragma once

#include <netinet/in.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "Accountant.h"
#include "Request.h"
#include "Storage.h"

namespace kvserver {

// The accounting server's event loop: one thread, one epoll set, every agent
// connection non-blocking and kept open for as long as the agent likes, and
// beside it one thread of the store's own.
//
// The loop hands the store one batch of requests at a time: every complete
// request read since the last hand-over, from all connections. The store's
// thread runs the batch in one transaction, commits, and gives the answers
// back; only then does the loop write them: an answer never leaves before
// its charge is durable, and one commit (one sync) serves all the
// connections of a batch. While a batch commits the loop goes on reading,
// accepting and answering what it already has, so the next batch is ready
// when the store is, and the network's work overlaps the disk's wait. A
// batch from a single connection is stored on the loop's own thread instead,
// when the store's thread is idle: nothing else is coming to be read, and
// the hand-over would only lengthen that agent's wait. At most
// kMaxBatch requests wait for the store; past that the loop waits for it, and
// what the agents send meanwhile waits in their sockets.
//
// Bounds on what comes in: a line is at most Request::kMaxLine bytes; each
// connection may send `rate` requests a second on average (bursts of
// `burst`); at most `maxPerAddress` connections from one address and
// `maxConnections` in all (more are accepted and closed at once); a line
// must arrive whole within `lineTimeoutMs` of its first byte. An idle
// connection holds no buffer: its input and output strings are released as
// soon as they are empty. A connection that has ended is closed once its
// requests are answered.
//
// Threads: Listen and Run on one thread (Run blocks until stopped); Stop from
// any thread or a signal handler; the store is used only by the store's
// thread, or by the loop's while the store's thread waits (the destructor
// ends and joins it). The constructor throws std::system_error when it cannot start that
// thread; Run throws std::system_error when the loop itself fails (epoll);
// failures of single connections are traced and cost only that connection;
// storage failures are answered "not accounted".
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
  // Ends Run once the requests already read are answered (what is left of
  // the answers in a socket that cannot take them is dropped). Only writes
  // one eventfd counter: safe in a signal handler.
  void Stop();

  // Requests that may wait for the store at once.
  static constexpr size_t kMaxBatch = 1024;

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
    bool watched = true;      // in the epoll set
    size_t awaiting = 0;      // requests read, not yet answered by the store
  };
  // Requests on their way through the store, each with the connection that
  // sent it, named by descriptor and serial: a connection may close (and its
  // descriptor be reused) while its requests are stored.
  struct Batch {
    std::vector<Request> requests;
    std::vector<std::pair<int, uint64_t>> from;
    std::vector<std::string> answers;
  };

  void Accept();
  void Admit(int fd, in_addr_t address);
  void ReadFrom(Connection& c);
  void TakeLines(Connection& c);
  bool TakeToken(Connection& c);
  // The loop's side of the store: Hand gives it next_ (only when it has
  // nothing), TakeAnswers takes the answers back once stored_ says so,
  // WaitStored blocks until it does, Finish answers all that was read.
  // Deliver puts a stored batch's answers on their connections.
  void Hand();
  void TakeAnswers();
  static bool OneSender(const Batch& batch);
  void Deliver(const Batch& batch);
  void WaitStored();
  void Finish();
  // The store's thread.
  static void* StoreThread(void* self);
  void Store();
  void Process(Batch& batch);
  std::string Handle(const Request& request, int64_t now, Accountant& accountant);
  static std::string NotAccounted(const Request& request);
  void Flush(Connection& c);
  // Closes the connection; frees it at once when `freeNow` (`c` is gone
  // then), else at the end of the round.
  void Close(Connection& c, bool freeNow = false);
  void Watch(Connection& c, bool out);
  // Out of the epoll set: an ended connection waiting for its answers would
  // otherwise be ready at every wait.
  void Unwatch(Connection& c);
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
  Batch next_;            // read since the last hand-over
  bool storing_ = false;  // a batch is with the store's thread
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

  // Between the loop and the store's thread, under lock_: the batch handed
  // over (the store's while full_), and the store's end.
  std::mutex lock_;
  std::condition_variable handed_;
  Batch batch_;
  bool full_ = false;
  bool quit_ = false;
  int stored_ = -1;  // eventfd: the store's thread has answered batch_
  pthread_t storer_{};
};

}  // namespace kvserver
