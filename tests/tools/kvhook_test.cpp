// The hook client as a real process: started from its built binary against a
// listener of the test's own on 127.0.0.1, with the bytes it sends and what
// it prints checked exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Generous bound on every wait: sanitizer builds start slowly. A bug shows
// as a failure after at most this long, never as a hang.
constexpr int kWaitMs = 10000;

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `fd` to become readable before `deadline`.
bool ReadableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, MillisecondsLeft(deadline));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

struct HookRun {
  int status = -1;  // exit status; -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

// Runs kvhook with `args` to its end, bounded by kWaitMs.
HookRun RunHook(const std::vector<std::string>& args) {
  HookRun run;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return run;
  }
  std::vector<std::string> words = args;
  words.insert(words.begin(), KVHOOK_PATH);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(spawned);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // Both pipes are read to their end, which comes when kvhook exits.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  pollfd pipes[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    const int n = poll(pipes, 2, MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(pipes[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(pipes[i].fd);
        pipes[i].fd = -1;
        --open;
      }
    }
  }
  const bool ended = open == 0;
  for (const pollfd& p : pipes)
    if (p.fd >= 0) close(p.fd);
  if (!ended) {
    ADD_FAILURE() << "kvhook did not end within " << kWaitMs << " ms";
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// What the peer does once it has read a request.
enum class Then { kReply, kClose, kHold };

// A listener on 127.0.0.1 that plays the agent for a scripted number of
// connections on its own thread: on each it reads `perConnection` requests
// (each up to its line feed) and after each one replies, closes, or holds the
// connection open until kvhook has gone. What arrived is read only after
// Finish. Every wait is bounded.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << strerror(errno);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address))
        << strerror(errno);
    EXPECT_EQ(0, listen(fd_, 64)) << strerror(errno);
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size));
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    Finish();
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Port() const { return std::to_string(port_); }

  void Serve(int connections, int perConnection, Then then, std::string reply = "") {
    thread_ = std::thread([=] {
      const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
      for (int c = 0; c < connections; ++c) {
        if (!ReadableBefore(fd_, deadline)) {
          problem_ = "no connection " + std::to_string(c + 1);
          return;
        }
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          problem_ = std::string("accept4: ") + strerror(errno);
          return;
        }
        std::string bytes;
        for (int r = 0; r < perConnection; ++r) {
          if (!ReadRequest(connection, bytes, deadline)) break;
          if (then == Then::kReply) {
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
          } else {
            if (then == Then::kHold) ReadToEnd(connection, bytes, deadline);
            break;
          }
        }
        received_.push_back(bytes);
        close(connection);
      }
    });
  }

  // Ends the serving thread; afterwards, what each connection carried.
  const std::vector<std::string>& Finish() {
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ("", problem_);
    return received_;
  }

  // True when a connection is waiting to be accepted (kvhook has ended, so
  // any connection it made is queued by now).
  bool ConnectionWaiting() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  // Reads until the bytes end in one more line feed than before.
  bool ReadRequest(int connection, std::string& bytes, Clock::time_point deadline) {
    const auto lineFeeds = [&] { return std::count(bytes.begin(), bytes.end(), '\n'); };
    const auto wanted = lineFeeds() + 1;
    while (lineFeeds() < wanted) {
      if (!ReadableBefore(connection, deadline)) {
        problem_ = "no complete request";
        return false;
      }
      char chunk[4096];
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) {
        problem_ = "the connection ended before the request was complete";
        return false;
      }
      bytes.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void ReadToEnd(int connection, std::string& bytes, Clock::time_point deadline) {
    for (;;) {
      if (!ReadableBefore(connection, deadline)) {
        problem_ = "kvhook kept the connection open";
        return;
      }
      char chunk[4096];
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      bytes.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string problem_;
  std::vector<std::string> received_;
};

struct ReplyCase {
  const char* name;
  std::vector<std::string> options;  // before --port and the request
  std::vector<std::string> request;
  std::string sent;   // exact bytes kvhook must send
  std::string reply;  // exact bytes the peer answers
  std::string printed;
};

TEST(KvHookTest, SendsTheRequestAndPrintsTheReply) {
  const ReplyCase cases[] = {
      {"three-field reply",
       {},
       {"ACC", "101", "alice", "", "laser-1"},
       "ACC\t101\talice\t\tlaser-1\n",
       "0\t57\tOk\n",
       "status=0 job=57 message=\"Ok\"\n"},
      {"stored offline, empty message, UTF-8 and quotes",
       {},
       {"ACC", "j"},
       "ACC\tj\n",
       "3\t-1\tImpressão \"x\\\"\n",
       "status=3 job=-1 message=\"Impressão \\\"x\\\\\\\"\"\n"},
      {"empty message", {}, {"ACC"}, "ACC\n", "0\t0\t\n", "status=0 job=0 message=\"\"\n"},
      {"empty reply", {}, {"DEL", "101"}, "DEL\t101\n", "\n", "(empty reply)\n"},
      {"two fields", {}, {"REG", "4"}, "REG\t4\n", "0\t17\n", "reply: \"0\\t17\\n\"\n"},
      {"not a number",
       {},
       {"acc", "x"},
       "acc\tx\n",
       "acc\tx\t\x01\n",
       "reply: \"acc\\tx\\t\\x01\\n\"\n"},
      {"options after the command are fields",
       {},
       {"ACC", "--raw", "--port", "1"},
       "ACC\t--raw\t--port\t1\n",
       "0\t1\t\n",
       "status=0 job=1 message=\"\"\n"},
      {"-- ends the options", {}, {"--", "--x"}, "--x\n", "\n", "(empty reply)\n"},
      {"raw", {"--raw"}, {"ACC", "a"}, "ACC\ta\n", "0\t5\tImpressão\n", "0\t5\tImpressão\n"},
      {"raw empty reply", {"--raw"}, {"DEL"}, "DEL\n", "\n", "\n"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.Serve(1, 1, Then::kReply, c.reply);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--port", peer.Port()});
    args.insert(args.end(), c.request.begin(), c.request.end());
    const HookRun run = RunHook(args);
    EXPECT_EQ(std::vector<std::string>{c.sent}, peer.Finish());
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.printed, run.out);
    EXPECT_EQ("", run.err);
  }
}

TEST(KvHookTest, ReadsTheReplyOnlyUpToItsLineFeed) {
  Peer peer;
  // Two replies in one segment: only the first, up to its line feed, is
  // kvhook's reply.
  peer.Serve(1, 1, Then::kReply, "0\t1\ta\n0\t2\tb\n");
  const HookRun run = RunHook({"--port", peer.Port(), "ACC"});
  peer.Finish();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("status=0 job=1 message=\"a\"\n", run.out);
}

struct FailureCase {
  const char* name;
  Then then;
  std::string reply;  // sent before closing, for kReply
  std::string inError;
};

TEST(KvHookTest, NoReplyEndsWithStatusOne) {
  const FailureCase cases[] = {
      {"closed without a byte", Then::kClose, "", "no reply: the peer closed the connection\n"},
      {"closed after part of a reply", Then::kReply, "0\t57",
       "no reply: the peer closed the connection after an incomplete reply \"0\\t57\"\n"},
      {"never answers", Then::kHold, "", "no reply within 300 ms\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.Serve(1, 1, c.then, c.reply);
    const auto start = Clock::now();
    const HookRun run = RunHook({"--timeout", "300", "--port", peer.Port(), "ACC", "1"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(std::vector<std::string>{"ACC\t1\n"}, peer.Finish());
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("kvhook: " + c.inError, run.err);
    if (c.then == Then::kHold) {
      EXPECT_GE(took, std::chrono::milliseconds(300));
    }
  }
}

TEST(KvHookTest, NothingListeningEndsWithStatusOne) {
  int port;
  {
    Peer closed;  // a port that was free a moment ago, and is again
    port = std::stoi(closed.Port());
  }
  const HookRun run = RunHook({"--port", std::to_string(port), "DEL"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("kvhook: cannot connect to 127.0.0.1:" + std::to_string(port) +
                ": connect: Connection refused\n",
            run.err);
}

TEST(KvHookTest, UsageErrorsEndWithStatusTwoWithoutConnecting) {
  const std::vector<std::vector<std::string>> usages = {
      {},
      {"--raw"},
      {"--"},
      {"--bogus", "ACC"},
      {"--port", "0", "ACC"},
      {"--port", "70000", "ACC"},
      {"--port", "7x", "ACC"},
      {"--timeout", "0", "ACC"},
      {"--repeat", "0", "ACC"},
      {"--repeat", "-3", "ACC"},
      {"--keep", "ACC"},
      {"--host"},
  };
  Peer peer;  // never served: no connection may reach it
  for (const std::vector<std::string>& usage : usages) {
    std::vector<std::string> args = {"--port", peer.Port()};
    args.insert(args.end(), usage.begin(), usage.end());
    SCOPED_TRACE(testing::PrintToString(usage));
    const HookRun run = RunHook(args);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find("Try 'kvhook --help'.\n")) << run.err;
    EXPECT_FALSE(peer.ConnectionWaiting());
  }
  const HookRun help = RunHook({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.find("Usage: kvhook [OPTION]... COMMAND [FIELD]...\n"));
  for (const char* option : {"--host", "--port", "--timeout", "--raw", "--repeat", "--keep"})
    EXPECT_NE(std::string::npos, help.out.find(std::string("  ") + option + " ")) << option;
  EXPECT_FALSE(peer.ConnectionWaiting());
}

// The statistics line: "latency us: median A  p90 B  p99 C  max D", each a
// number, in order.
void ExpectLatencyLine(const std::string& line) {
  long long median = -1, p90 = -1, p99 = -1, max = -1;
  ASSERT_EQ(4, sscanf(line.c_str(), "latency us: median %lld  p90 %lld  p99 %lld  max %lld",
                      &median, &p90, &p99, &max))
      << line;
  EXPECT_GE(median, 0);
  EXPECT_LE(median, p90);
  EXPECT_LE(p90, p99);
  EXPECT_LE(p99, max);
}

TEST(KvHookTest, RepeatSendsEachRequestOnANewConnection) {
  Peer peer;
  peer.Serve(5, 1, Then::kReply, "0\t9\tOk\n");
  const HookRun run = RunHook({"--repeat", "5", "--port", peer.Port(), "ACC", "a"});
  EXPECT_EQ(std::vector<std::string>(5, "ACC\ta\n"), peer.Finish());
  ASSERT_EQ(0, run.status) << run.err;
  const std::string head =
      "first reply: status=0 job=9 message=\"Ok\"\n"
      "5 requests, each on a new connection (connect to reply)\n";
  ASSERT_EQ(0u, run.out.find(head)) << run.out;
  ExpectLatencyLine(run.out.substr(head.size()));
  EXPECT_FALSE(peer.ConnectionWaiting()) << "exactly five connections";
}

TEST(KvHookTest, KeepSendsEveryRequestOnOneConnection) {
  Peer peer;
  // Each request is sent only after the previous reply: the peer reads the
  // five one at a time and would fail on a request that never came.
  peer.Serve(1, 5, Then::kReply, "0\t1\n");
  const HookRun run = RunHook({"--keep", "--repeat", "5", "--port", peer.Port(), "REG", "4", "ws"});
  std::string all;
  for (int i = 0; i < 5; ++i) all += "REG\t4\tws\n";
  EXPECT_EQ(std::vector<std::string>{all}, peer.Finish());
  ASSERT_EQ(0, run.status) << run.err;
  const std::string head =
      "first reply: reply: \"0\\t1\\n\"\n"
      "5 requests, all on one connection (send to reply)\n";
  ASSERT_EQ(0u, run.out.find(head)) << run.out;
  ExpectLatencyLine(run.out.substr(head.size()));
}

TEST(KvHookTest, RepeatStopsAtTheFirstRequestWithoutReply) {
  Peer peer;
  // Three connections answered, then no more.
  peer.Serve(3, 1, Then::kReply, "\n");
  const HookRun run = RunHook({"--repeat", "10", "--timeout", "300", "--port", peer.Port(), "DEL"});
  EXPECT_EQ(std::vector<std::string>(3, "DEL\n"), peer.Finish());
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("first reply: (empty reply)\n", run.out);
  // The peer has stopped serving: the fourth connection is made by the
  // kernel's backlog but never answered.
  EXPECT_EQ("kvhook: request 4 of 10: no reply within 300 ms\n", run.err);
}

}  // namespace
