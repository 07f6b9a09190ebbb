// kvhook: plays the print system's printing hook against the agent's local
// port, one request per connection, and prints the agent's reply; with
// --repeat it times requests instead. Plain POSIX sockets, so it runs beside
// the system without linking any of it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Arguments become one ready-to-send byte string, and the peer's name is resolved once, before a
// request is made. From there main takes one of two paths: a single Exchange whose reply is
// printed, or Measure, which loops over requests and keeps their times. Both rest on Connection,
// whose Open, Send and Receive run in that order against a deadline the caller passes in. Failures
// travel as a false or Got result plus an error text, and main and Measure turn them into a
// message and an exit status.
const char kHelp[] =
    "Usage: kvhook [OPTION]... COMMAND [FIELD]...\n"
    "\n"
    "Plays the print system's printing hook. Connects to the agent's local port,\n"
    "sends COMMAND and the FIELDs joined by tabs and ended by a line feed, reads\n"
    "the reply up to its line feed and prints it in a readable form:\n"
    "  status=S job=J message=\"M\"  a reply of three fields (status, job\n"
    "                              identifier, message), as ACC is answered\n"
    "  (empty reply)               a lone line feed, as DEL is answered\n"
    "  reply: \"...\"                anything else, escaped as below\n"
    "Control bytes, quotes and backslashes in printed texts are escaped as \\t \\n\n"
    "\\r \\\" \\\\ \\xHH; other bytes (UTF-8 text) are printed as they are.\n"
    "Options come before COMMAND; from COMMAND on every argument is sent as given,\n"
    "without escaping (kvhook ACC --raw sends \"ACC<tab>--raw<lf>\").\n"
    "\n"
    "Options:\n"
    "  --host HOST    IPv4 address or host name to connect to (default 127.0.0.1)\n"
    "  --port PORT    port to connect to (default 7002, the agent's local port)\n"
    "  --timeout MS   longest time one request may take, from connecting to the\n"
    "                 reply's line feed (default 40000: longer than the agent\n"
    "                 waits for the accounting server)\n"
    "  --raw          print the reply's bytes exactly as received, line feed\n"
    "                 included\n"
    "  --repeat N     measure: send the same request N times, each on a new\n"
    "                 connection, and time each from connecting to the reply's\n"
    "                 line feed; prints the first reply, then the count and the\n"
    "                 median, 90th and 99th percentile (nearest rank) and maximum\n"
    "                 latency in microseconds\n"
    "  --keep         with --repeat: send the N requests on one connection, each\n"
    "                 after the previous reply, timed from sending to the reply's\n"
    "                 line feed; for a peer that answers several messages on one\n"
    "                 connection (kvsimserver), to time the round trip alone\n"
    "  --help         show this text and exit\n"
    "\n"
    "Examples:\n"
    "  kvhook ACC 101 alice laser-1 3 1 ws01     account a job\n"
    "  kvhook DEL 101 alice laser-1               withdraw it\n"
    "  kvhook --repeat 1000 ACC 101 alice laser-1 3 1 ws01\n"
    "  kvhook --port 7000 --keep --repeat 1000 ACC 1 x 0\n"
    "\n"
    "Exit status: 0 when a reply came (its line feed was read), 1 when none came\n"
    "(cannot connect, the peer closed first, or the time ran out), 2 on a usage\n"
    "error.\n";

using Clock = std::chrono::steady_clock;

// Filled by ParseArguments and only read afterwards. `request` holds the exact bytes for the wire,
// tabs and closing line feed included, so the sending code adds nothing to it.
struct Options {
  std::string host = "127.0.0.1";
  long port = 7002;
  long timeoutMs = 40000;
  bool raw = false;
  long repeat = 0;  // 0: one request, printed
  bool keep = false;
  std::string request;
};

// Reads a whole argument as a decimal number in [low, high].
bool ParseNumber(const char* text, long low, long high, long& value) {
  // For empty text strtol gives 0 and leaves `end` on the terminator, which would look like a
  // fully read number.
  if (*text == '\0') return false;
  // strtol reports overflow through errno but never clears it, so an older error would otherwise
  // make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  // "80x" stops at the x, so `*end` is not the terminator and the text is refused. `value` keeps
  // its default on each failure.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

enum class Parsed { kRun, kHelp, kError };

// Stops at the first thing that decides the outcome: --help wins over mistakes after it, but a
// mistake before it is reported first. On kError `error` is set, and `options` may be half filled.
Parsed ParseArguments(int argc, char** argv, Options& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // The separator itself is dropped, which lets a COMMAND that begins with two dashes be sent.
    if (arg == "--") {
      ++i;
      break;
    }
    // One dash is not enough to be an option: "-x", "-" and an empty argument all start the
    // request.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) break;  // COMMAND
    if (arg == "--help") return Parsed::kHelp;
    if (arg == "--raw") {
      options.raw = true;
      continue;
    }
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    // Names are checked before values, so an unknown option in last place is called unknown rather
    // than short of a value. It also lets the final branch below take --repeat without testing for
    // it.
    if (arg != "--host" && arg != "--port" && arg != "--timeout" && arg != "--repeat") {
      error = "unknown option " + arg;
      return Parsed::kError;
    }
    if (i + 1 >= argc) {
      error = arg + " needs a value";
      return Parsed::kError;
    }
    // The next argument is the value whatever it looks like, so "--host --raw" makes "--raw" the
    // host. The increment keeps the loop from reading it again as an option.
    const char* value = argv[++i];
    if (arg == "--host") {
      options.host = value;
      if (options.host.empty()) {
        error = "--host needs a host name or address";
        return Parsed::kError;
      }
    } else if (arg == "--port") {
      if (!ParseNumber(value, 1, 65535, options.port)) {
        error = std::string("--port must be a number from 1 to 65535, not '") + value + "'";
        return Parsed::kError;
      }
    } else if (arg == "--timeout") {
      if (!ParseNumber(value, 1, INT_MAX, options.timeoutMs)) {
        error =
            std::string("--timeout must be a positive number of milliseconds, not '") + value + "'";
        return Parsed::kError;
      }
    } else if (!ParseNumber(value, 1, 100000000, options.repeat)) {
      error = std::string("--repeat must be a number from 1 to 100000000, not '") + value + "'";
      return Parsed::kError;
    }
  }
  if (i >= argc) {
    error = "no COMMAND given";
    return Parsed::kError;
  }
  // Checked after the loop because the two options may come in either order. A `repeat` of 0 can
  // only mean the option was absent, since ParseNumber refuses 0 for it.
  if (options.keep && options.repeat == 0) {
    error = "--keep needs --repeat";
    return Parsed::kError;
  }
  // ACC 101 alice becomes "ACC<tab>101<tab>alice<lf>". An empty argument still gets its tab, so it
  // travels as an empty field and later fields keep their places.
  for (int first = i; i < argc; ++i) {
    if (i > first) options.request += '\t';
    options.request += argv[i];
  }
  options.request += '\n';
  return Parsed::kRun;
}

// Bytes as a C-like quoted text. Bytes from 0x80 up stay as they are: the
// system's messages are UTF-8 Portuguese, and must read as such.
std::string Quoted(const std::string& bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control bytes below; the unsigned copy prevents that.
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // An escape such as \x1b takes four characters and a terminator, so eight are enough.
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", byte);
          text += hex;
        } else {
          text += c;
        }
    }
  }
  return text + "\"";
}

bool IsDecimal(const std::string& field) {
  // Index of the first digit: 1 after a minus sign, otherwise 0. When it equals the length there
  // are no digits, which refuses both "" and "-".
  const size_t digits = !field.empty() && field[0] == '-' ? 1 : 0;
  if (field.size() == digits) return false;
  return std::all_of(field.begin() + static_cast<std::ptrdiff_t>(digits), field.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// `reply` ends in its line feed.
std::string Readable(const std::string& reply) {
  if (reply == "\n") return "(empty reply)";
  const std::string line = reply.substr(0, reply.size() - 1);
  std::vector<std::string> fields;
  size_t start = 0;
  // For "0<tab>101<tab>OK" the tabs at 1 and 5 give "0" and "101", and `start` ends at 6.
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  // What follows the last tab is a field even when empty, so "0<tab>101<tab>" still counts as
  // three. A line without tabs is one field.
  fields.push_back(line.substr(start));
  // The count alone is not enough: three fields whose first two are not both numbers are shown as
  // quoted text instead.
  if (fields.size() == 3 && IsDecimal(fields[0]) && IsDecimal(fields[1]))
    return "status=" + fields[0] + " job=" + fields[1] + " message=" + Quoted(fields[2]);
  return "reply: " + Quoted(reply);
}

void PrintReply(const Options& options, const std::string& reply) {
  // Raw output gets no added line feed because the reply carries its own. Both branches write by
  // length, so a zero byte in a reply does not cut it short.
  if (options.raw) {
    fwrite(reply.data(), 1, reply.size(), stdout);
  } else {
    const std::string text = Readable(reply) + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
  }
}

// Milliseconds left before `deadline`, at least 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cast drops fractions, so one is added to keep poll from waking early: 2.4 ms left gives 3.
  // Less than a whole millisecond counts as none. The sum is made in long long because INT_MAX + 1
  // would overflow an int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0
// time-out, -1 failure (errno set).
int WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd wait{fd, events, 0};
    const int left = MillisecondsLeft(deadline);
    // Tested before polling, so once time is up the answer is a time-out even if the descriptor
    // has become ready.
    if (left == 0) return 0;
    const int n = poll(&wait, 1, left);
    // poll also returns above 0 for an error or hang-up. Ready therefore means only that the
    // caller's next socket call will not block and will show what happened.
    if (n > 0) return 1;
    if (n == 0) continue;           // rounding: the loop head decides whether time is up
    if (errno != EINTR) return -1;  // a signal must not end the wait
  }
}

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string SystemError(const std::string& what) { return what + ": " + strerror(errno); }

// How a wait for a reply ended.
enum class Got { kReply, kClosed, kTimeOut, kFailed };

// One non-blocking TCP connection to the peer, every wait bounded by a
// deadline. Used by one thread; closes its descriptor on destruction.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns false with `error` set when no connection was made in time.
  bool Open(const sockaddr_in& address, Clock::time_point deadline, std::string& error) {
    // Non-blocking mode makes connect, send and recv return at once, which leaves WaitReady as the
    // only place that sleeps. Open is meant for one call per object, as it overwrites `fd_`; after
    // a failure the destructor still closes the socket.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = SystemError("socket");
      return false;
    }
    // Each request goes out in one send; nothing is gained by holding it back.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) {
      error = SystemError("connect");
      return false;
    }
    // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR below
    // tells which.
    const int ready = WaitReady(fd_, POLLOUT, deadline);
    if (ready <= 0) {
      error = ready == 0 ? "no connection in time" : SystemError("poll");
      return false;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
      error = SystemError("getsockopt");
      return false;
    }
    if (failure != 0) {
      // SO_ERROR hands the cause over as a value, while SystemError looks in errno.
      errno = failure;
      error = SystemError("connect");
      return false;
    }
    return true;
  }

  bool Send(const std::string& bytes, Clock::time_point deadline, std::string& error) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL: a peer that has gone is an error here, not the end of
      // the process.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        // send may take only part of the bytes, so the next pass continues from there. Success
        // means the kernel has accepted them all, not that the peer has read them.
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = SystemError("send");
        return false;
      }
      // Reached only when the socket's send buffer is full, which makes this the one point where
      // Send looks at the deadline.
      const int ready = WaitReady(fd_, POLLOUT, deadline);
      if (ready <= 0) {
        error = ready == 0 ? "the request could not be sent in time" : SystemError("poll");
        return false;
      }
    }
    return true;
  }

  // Reads up to and including the next line feed into `reply`. Bytes that
  // came after it are kept for the next call. On kClosed and kTimeOut,
  // `reply` holds what arrived of an incomplete reply; on kFailed, `error`
  // says why.
  Got Receive(Clock::time_point deadline, std::string& reply, std::string& error) {
    for (;;) {
      // Kept bytes are searched before the socket is read. With "A<lf>B" pending, this call
      // returns "A<lf>" without a recv, and "B" stays as the start of the next reply.
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        reply = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return Got::kReply;
      }
      // Copied before each recv so that whichever exit follows leaves the incomplete text in
      // `reply`.
      reply = pending_;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Got::kClosed;
      if (errno == EINTR) continue;
      // A peer that closes with our bytes still unread can cause a reset, so this counts as
      // closing rather than as a failure.
      if (errno == ECONNRESET) return Got::kClosed;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = SystemError("recv");
        return Got::kFailed;
      }
      const int ready = WaitReady(fd_, POLLIN, deadline);
      if (ready == 0) return Got::kTimeOut;
      if (ready < 0) {
        error = SystemError("poll");
        return Got::kFailed;
      }
    }
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet returned. They belong to this connection, so replies are matched to
  // requests by order alone.
  std::string pending_;
};

bool Resolve(const Options& options, sockaddr_in& address, std::string& error) {
  addrinfo hints{};
  // Asking for IPv4 only is what makes the copy into a sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  const int result = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
  if (result != 0) {
    error = "cannot resolve " + options.host + ": " + gai_strerror(result);
    return false;
  }
  // Only the first address found is used, and it is copied out before the list that owns it is
  // freed.
  memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  return true;
}

// The message for a request that got no reply, or "" when it got one.
std::string NoReply(Got got, const std::string& partial, const std::string& error, long timeoutMs) {
  std::string text;
  switch (got) {
    case Got::kReply:
      return "";
    case Got::kClosed:
      text = "no reply: the peer closed the connection";
      break;
    case Got::kTimeOut:
      text = "no reply within " + std::to_string(timeoutMs) + " ms";
      break;
    case Got::kFailed:
      // Returns early, so a partial reply is mentioned only for a close or a time-out.
      return "no reply: " + error;
  }
  if (!partial.empty()) text += " after an incomplete reply " + Quoted(partial);
  return text;
}

// One request on a new connection; true when its reply was read, else
// `error` says what went wrong.
bool Exchange(const Options& options, const sockaddr_in& address, std::string& reply,
              std::string& error) {
  // One deadline covers all three steps: with 40000 ms allowed and 39000 spent connecting, sending
  // and receiving share the last 1000.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  Connection connection;
  if (!connection.Open(address, deadline, error)) {
    error = "cannot connect to " + options.host + ":" + std::to_string(options.port) + ": " + error;
    return false;
  }
  if (!connection.Send(options.request, deadline, error)) return false;
  const Got got = connection.Receive(deadline, reply, error);
  // Assigned whatever the outcome: a reply clears `error`, and a failed read has its text wrapped.
  error = NoReply(got, reply, error, options.timeoutMs);
  return got == Got::kReply;
}

// Nearest-rank percentile of sorted, non-empty `values`.
long long Percentile(const std::vector<long long>& sorted, int percent) {
  // Adding 99 before dividing rounds up. For 10 values, percent 90 gives 999 / 100 = 9, so the
  // ninth value at index 8; percent 99 gives rank 10, the largest.
  size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;
  // Only percent 0 gets here with rank 0, which would make the index wrap around.
  if (rank == 0) rank = 1;
  return sorted[rank - 1];
}

long long MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int Measure(const Options& options, const sockaddr_in& address) {
  std::vector<long long> latencies;
  latencies.reserve(static_cast<size_t>(options.repeat));
  std::string reply;
  std::string error;
  // Lives outside the loop so that one socket serves all requests. Without --keep it is never
  // opened, and its destructor does nothing.
  Connection kept;
  if (options.keep) {
    // Connecting has a time limit of its own here; each request below then starts a fresh one.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    if (!kept.Open(address, deadline, error)) {
      fprintf(stderr, "kvhook: cannot connect to %s:%ld: %s\n", options.host.c_str(), options.port,
              error.c_str());
      return 1;
    }
  }
  for (long i = 0; i < options.repeat; ++i) {
    const Clock::time_point start = Clock::now();
    bool replied;
    if (options.keep) {
      const Clock::time_point deadline = start + std::chrono::milliseconds(options.timeoutMs);
      replied = kept.Send(options.request, deadline, error);
      if (replied) {
        const Got got = kept.Receive(deadline, reply, error);
        error = NoReply(got, reply, error, options.timeoutMs);
        replied = got == Got::kReply;
      }
    } else {
      replied = Exchange(options, address, reply, error);
    }
    // Taken before any printing, so output never counts as latency. The entry of a failed request
    // is dropped with the rest, because the first failure ends the run without statistics.
    latencies.push_back(MicrosecondsSince(start));
    if (!replied) {
      fprintf(stderr, "kvhook: request %ld of %ld: %s\n", i + 1, options.repeat, error.c_str());
      return 1;
    }
    if (i == 0) {
      fputs("first reply: ", stdout);
      PrintReply(options, reply);
    }
  }
  // Percentile needs ascending order, and the maximum is read from the end. The list is not empty,
  // as main calls this only for a repeat above 0.
  std::sort(latencies.begin(), latencies.end());
  printf("%ld requests, %s\n", options.repeat,
         options.keep ? "all on one connection (send to reply)"
                      : "each on a new connection (connect to reply)");
  printf("latency us: median %lld  p90 %lld  p99 %lld  max %lld\n", Percentile(latencies, 50),
         Percentile(latencies, 90), Percentile(latencies, 99), latencies.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (ParseArguments(argc, argv, options, error)) {
    case Parsed::kHelp:
      fputs(kHelp, stdout);
      return 0;
    case Parsed::kError:
      fprintf(stderr, "kvhook: %s\nTry 'kvhook --help'.\n", error.c_str());
      return 2;
    case Parsed::kRun:
      break;
  }
  sockaddr_in address{};
  // Done once ahead of both modes, so the name lookup counts neither towards a request's time
  // limit nor in the measured latencies.
  if (!Resolve(options, address, error)) {
    fprintf(stderr, "kvhook: %s\n", error.c_str());
    return 1;
  }
  if (options.repeat > 0) return Measure(options, address);
  std::string reply;
  if (!Exchange(options, address, reply, error)) {
    fprintf(stderr, "kvhook: %s\n", error.c_str());
    return 1;
  }
  PrintReply(options, reply);
  return 0;
}
