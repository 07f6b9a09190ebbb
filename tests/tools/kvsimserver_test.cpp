// The simulated accounting server as a real process: started from its built
// binary, spoken to over real sockets, with replies and the record checked
// byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Generous bounds: sanitizer builds start and answer slowly. A bug shows as a
// failure after at most this long, never as a hang.
constexpr int kWaitMs = 10000;
// How long a server that must not answer is given to prove it.
constexpr int kQuietMs = 300;

const std::string kRegistration = "REG\t4\tws01\n";
const std::string kJob = "ACC\t17\tf1\t\tf3\t0\n";

int MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

// Waits for `fd` to become readable within what is left of `budgetMs`.
bool ReadableWithin(int fd, std::chrono::steady_clock::time_point start, int budgetMs) {
  const int left = budgetMs - MillisecondsSince(start);
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, left)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Starts the program with `args`; its standard output (and with `withTrace`
// its standard error) comes back through a pipe, else its standard error is
// ours.
Spawned Spawn(const std::vector<std::string>& args, bool withTrace = false) {
  Spawned child;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return child;
  }
  std::vector<char*> argv;
  std::string path = KVSIMSERVER_PATH;
  argv.push_back(&path[0]);
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (withTrace) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  const int result = posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (result != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << strerror(result);
    close(pipeFds[0]);
    child.pid = -1;
    return child;
  }
  child.out = pipeFds[0];
  return child;
}

// Reads from `fd` until `done` says the bytes are complete, the stream ends
// or kWaitMs pass. `ended` tells whether the stream ended (or was reset).
template <typename Done>
std::string ReadFrom(int fd, Done done, bool* ended = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::string bytes;
  if (ended) *ended = false;
  while (!done(bytes)) {
    if (!ReadableWithin(fd, start, kWaitMs)) break;
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

bool EndsLine(const std::string& bytes) { return !bytes.empty() && bytes.back() == '\n'; }

// One client connection to the server.
class Client {
 public:
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address))
        << strerror(errno);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL))
        << strerror(errno);
  }
  // `count` replies: bytes up to the `count`-th line feed (or the end of
  // the stream).
  std::string Reply(size_t count = 1) {
    return ReadFrom(fd, [count](const std::string& bytes) {
      return EndsLine(bytes) &&
             static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) >= count;
    });
  }
  // Everything until the server closes; `ended` false when it did not.
  std::string UntilClosed(bool& ended) {
    return ReadFrom(
        fd, [](const std::string&) { return false; }, &ended);
  }
  // True when nothing arrives for kQuietMs and the connection stays open.
  bool Quiet() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kQuietMs) == 0;
  }
  // Ends the connection with a reset instead of an orderly close.
  void Abort() {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  int fd = -1;
};

class KvSimServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvsimserver_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir)) << strerror(errno);
    directory = dir;
    recordPath = directory + "/record.log";
  }

  void TearDown() override {
    EXPECT_TRUE(Stop());
    unlink(recordPath.c_str());
    rmdir(directory.c_str());
  }

  // Starts a server on `atPort` (0: any) that records to the record file
  // (unless `args` says otherwise) and waits for its readiness line; `port`
  // is then the port it listens on. With `withTrace`, its trace follows the
  // readiness line in server.out.
  void Start(std::vector<std::string> args, int atPort = 0, bool withTrace = false) {
    ASSERT_TRUE(Stop());
    bool recording = false;
    for (const std::string& arg : args) recording = recording || arg.rfind("--record", 0) == 0;
    if (!recording) args.insert(args.begin(), {"--record", recordPath});
    args.insert(args.begin(), "--ready");
    args.push_back(std::to_string(atPort));
    server = Spawn(args, withTrace);
    ASSERT_GT(server.pid, 0);
    readyLine = ReadFrom(server.out, EndsLine);
    const std::string prefix = "kvsimserver: listening on 127.0.0.1:";
    ASSERT_EQ(0u, readyLine.rfind(prefix, 0)) << "readiness line: " << readyLine;
    ASSERT_TRUE(EndsLine(readyLine));
    port = atoi(readyLine.c_str() + prefix.size());
    ASSERT_GT(port, 0);
  }

  // Ends the running server, if any; false when it had already ended by
  // itself (a crash, a sanitizer report) instead of by our signal.
  bool Stop() {
    if (server.pid <= 0) return true;
    kill(server.pid, SIGTERM);
    int status = 0;
    const pid_t waited = waitpid(server.pid, &status, 0);
    if (server.out >= 0) close(server.out);
    server = Spawned();
    const bool killedByUs = waited > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    EXPECT_TRUE(killedByUs) << "the server ended by itself, status " << status;
    return killedByUs;
  }

  std::string Record() {
    std::ifstream file(recordPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  std::string directory;
  std::string recordPath;
  Spawned server;
  std::string readyLine;
  int port = 0;
};

TEST_F(KvSimServerTest, AnswersRegistrationsAndJobsWithFreshIdentifiers) {
  Start({"--first-reg-id", "17"});
  Client first(port);
  first.Send(kRegistration);
  EXPECT_EQ("0\t17\n", first.Reply());
  first.Send(kRegistration);
  EXPECT_EQ("0\t18\n", first.Reply());
  first.Send(kJob);
  EXPECT_EQ("0\t1\t\n", first.Reply());  // the default message is empty
  // Identifiers go on counting on another connection, served while the
  // first is still open.
  Client second(port);
  second.Send(kRegistration);
  EXPECT_EQ("0\t19\n", second.Reply());
  second.Send(kJob);
  EXPECT_EQ("0\t2\t\n", second.Reply());
  EXPECT_EQ(kRegistration + kRegistration + kJob + kRegistration + kJob, Record());
}

TEST_F(KvSimServerTest, AnswersJobsWithTheConfiguredMessage) {
  Start({"--message", "Impressão registrada.", "--first-job-id", "42"});
  Client client(port);
  client.Send(kJob);
  EXPECT_EQ("0\t42\tImpressão registrada.\n", client.Reply());
  client.Send(kJob);
  EXPECT_EQ("0\t43\tImpressão registrada.\n", client.Reply());
}

TEST_F(KvSimServerTest, RecordsDeletionsAndUnregistrationsWithoutAnswering) {
  Start({});
  Client client(port);
  const std::string deletion = "DEL\tjob-7\tprinter\t\n";
  const std::string unregistration = "UNREG\t4\t17\n";
  const std::string unknown = "\tHELLO\n";
  // Three unanswered messages in one segment, then a registration byte by
  // byte: the first reply must be the registration's, so nothing answered
  // the others.
  client.Send(deletion + unregistration + unknown);
  for (const char byte : kRegistration) client.Send(std::string(1, byte));
  EXPECT_EQ("0\t1\n", client.Reply());
  EXPECT_TRUE(client.Quiet());
  EXPECT_EQ(deletion + unregistration + unknown + kRegistration, Record());
}

TEST_F(KvSimServerTest, RecordsToStandardOutputAfterTheReadinessLine) {
  Start({"--record", "-"}, 7300);
  EXPECT_EQ("kvsimserver: listening on 127.0.0.1:7300\n", readyLine);
  Client client(7300);
  client.Send(kJob + kRegistration);
  EXPECT_EQ("0\t1\t\n0\t1\n", client.Reply(2));
  const std::string expected = kJob + kRegistration;
  EXPECT_EQ(expected, ReadFrom(server.out, [&](const std::string& bytes) {
              return bytes.size() >= expected.size();
            }));
}

// What the first connection sees of a scripted fault.
enum class Then { kOpen, kClosed, kSilent };

struct Fault {
  const char* name;
  std::vector<std::string> args;
  std::string request;
  std::string firstReply;  // exact bytes the first connection gets
  Then then;
  std::string secondReply;  // the same request on a new connection
  int atLeastMs;            // the first reply may not come sooner
};

TEST_F(KvSimServerTest, ScriptedFaultsHitOnlyTheirTargetAndServingGoesOn) {
  const Fault faults[] = {
      {"refused registrations",
       {"--status", "REG=2"},
       kRegistration,
       "2\t1\n",
       Then::kOpen,
       "2\t2\n",
       0},
      {"first job not accounted",
       {"--status", "ACC@1=3", "--message", "m"},
       kJob,
       "3\t1\tm\n",
       Then::kOpen,
       "0\t2\tm\n",
       0},
      {"first job refused with its own message",
       {"--status", "ACC@1=2", "--say", "ACC@1=Cota esgotada.", "--message", "m"},
       kJob,
       "2\t1\tCota esgotada.\n",
       Then::kOpen,
       "0\t2\tm\n",
       0},
      {"never replies", {"--silent", "ACC@1"}, kJob, "", Then::kSilent, "0\t1\t\n", 0},
      {"closes after the message", {"--close", "ACC@1"}, kJob, "", Then::kClosed, "0\t1\t\n", 0},
      {"closes after any first message",
       {"--close", "ANY@1"},
       kRegistration,
       "",
       Then::kClosed,
       "0\t1\n",
       0},
      {"closes after the status",
       {"--cut", "REG@1"},
       kRegistration,
       "0\t",
       Then::kClosed,
       "0\t2\n",
       0},
      {"closes after five bytes",
       {"--cut", "ACC@1=5", "--message", "abc"},
       kJob,
       "0\t1\ta",
       Then::kClosed,
       "0\t2\tabc\n",
       0},
      {"reply without identifier",
       {"--raw-reply", "REG@1=0\\n"},
       kRegistration,
       "0\n",
       Then::kOpen,
       "0\t1\n",
       0},
      {"slow reply", {"--delay", "REG@1=300"}, kRegistration, "0\t1\n", Then::kOpen, "0\t2\n", 300},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    unlink(recordPath.c_str());
    Start(fault.args);
    Client first(port);
    const auto sent = std::chrono::steady_clock::now();
    first.Send(fault.request);
    switch (fault.then) {
      case Then::kOpen:
        EXPECT_EQ(fault.firstReply, first.Reply());
        EXPECT_TRUE(first.Quiet());
        break;
      case Then::kSilent:
        EXPECT_TRUE(first.Quiet());
        // Still served, and, as messages are taken in order, the unanswered
        // one has been dealt with once this is answered.
        first.Send(kRegistration);
        EXPECT_EQ("0\t1\n", first.Reply());
        break;
      case Then::kClosed: {
        bool ended = false;
        EXPECT_EQ(fault.firstReply, first.UntilClosed(ended));
        EXPECT_TRUE(ended);
        break;
      }
    }
    EXPECT_GE(MillisecondsSince(sent), fault.atLeastMs);
    // A new connection, while the first one is open where it stays open.
    Client second(port);
    second.Send(fault.request);
    EXPECT_EQ(fault.secondReply, second.Reply());
    const std::string probe = fault.then == Then::kSilent ? kRegistration : "";
    EXPECT_EQ(fault.request + probe + fault.request, Record());
    EXPECT_TRUE(Stop());
  }
}

TEST_F(KvSimServerTest, OutlivesPeersThatLeaveAtAnyMoment) {
  Start({"--delay", "REG=100"}, 0, true);
  {
    // Replies are due after the peer has gone: the sends fail, and must not
    // end the server.
    Client reset(port);
    reset.Send(kRegistration + kRegistration);
    reset.Abort();
    Client gone(port);
    gone.Send(kRegistration + kRegistration);
    gone.Close();
    // A message cut short by the peer is dropped unrecorded.
    Client partial(port);
    partial.Send("UNREG\t4\t17");
    partial.Close();
  }
  // The second connection's first reply draws a reset, its second a failed
  // send; its trace tells when that has happened.
  const auto secondSendFailed = [](const std::string& bytes) {
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("kvsimserver: connection 2: REG #", 0) == 0 &&
          line.find(": send: ") != std::string::npos)
        return true;
    return false;
  };
  const std::string trace = ReadFrom(server.out, secondSendFailed);
  ASSERT_TRUE(secondSendFailed(trace)) << trace;
  Client client(port);
  client.Send(kJob);
  EXPECT_EQ("0\t1\t\n", client.Reply());
  const std::string record = Record();
  EXPECT_NE(std::string::npos, record.find(kJob));
  EXPECT_EQ(std::string::npos, record.find("UNREG"));
}

// Waits, at most kWaitMs, until the file `path` (in `directory`) contains
// `text`, re-reading it whenever something in the directory changes.
bool FileGains(const std::string& directory, const std::string& path, const std::string& text) {
  const auto read = [&] {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str().find(text) != std::string::npos;
  };
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    if (watch >= 0) close(watch);
    return read();
  }
  const auto start = std::chrono::steady_clock::now();
  bool found = read();
  while (!found && ReadableWithin(watch, start, kWaitMs)) {
    char events[4096];
    if (::read(watch, events, sizeof events) < 0 && errno != EINTR) break;
    found = read();
  }
  close(watch);
  return found || read();
}

TEST_F(KvSimServerTest, JournalTellsWhatWasReadAnsweredCutAndClosed) {
  const std::string journal = directory + "/journal";
  // Another writer's line, appended before the server starts, stays whole
  // and first: the journal is one order of events for several writers.
  {
    const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(11, write(fd, "agent-up\t1\n", 11));
    close(fd);
  }
  Start({"--journal", journal, "--cut", "ACC@2"});
  {
    Client client(port);
    client.Send(kRegistration);
    EXPECT_EQ("0\t1\n", client.Reply());
    client.Send(kJob);
    EXPECT_EQ("0\t1\t\n", client.Reply());
    client.Send(kJob);
    bool ended = false;
    EXPECT_EQ("0\t", client.UntilClosed(ended));
    EXPECT_TRUE(ended);
  }
  const std::string p = std::to_string(server.pid);
  const std::string closed = "closed\t" + p + "\t1\n";
  ASSERT_TRUE(FileGains(directory, journal, closed));
  std::ifstream file(journal, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // One journal line a source line.
  // clang-format off
  EXPECT_EQ("agent-up\t1\n"
            "open\t" + p + "\t1\n"
            "read\t" + p + "\t1\t1\tREG\\t4\\tws01\\n\n"
            "answered\t" + p + "\t1\t1\t0\\t1\\n\n"
            "read\t" + p + "\t1\t2\tACC\\t17\\tf1\\t\\tf3\\t0\\n\n"
            "answered\t" + p + "\t1\t2\t0\\t1\\t\\n\n"
            "read\t" + p + "\t1\t3\tACC\\t17\\tf1\\t\\tf3\\t0\\n\n"
            "cut\t" + p + "\t1\t3\t0\\t\n" + closed,
            bytes.str());
  // clang-format on
  unlink(journal.c_str());
}

TEST_F(KvSimServerTest, SignalMakesTheNextJobAnswerLate) {
  const std::string journal = directory + "/journal";
  Start({"--journal", journal, "--slow-after-signal", "400"});
  Client client(port);
  client.Send(kRegistration);
  EXPECT_EQ("0\t1\n", client.Reply());
  ASSERT_EQ(0, kill(server.pid, SIGUSR1));
  // Armed once the line is in the journal: the next job, not the signal's
  // timing, is what is slow.
  ASSERT_TRUE(FileGains(directory, journal, "armed\t" + std::to_string(server.pid) + "\n"));
  client.Send(kRegistration);
  EXPECT_EQ("0\t2\n", client.Reply());  // only a job is held back
  auto sent = std::chrono::steady_clock::now();
  client.Send(kJob);
  EXPECT_EQ("0\t1\t\n", client.Reply());
  EXPECT_GE(MillisecondsSince(sent), 400);
  sent = std::chrono::steady_clock::now();
  client.Send(kJob);
  EXPECT_EQ("0\t2\t\n", client.Reply());
  EXPECT_LT(MillisecondsSince(sent), 400);  // once only
  unlink(journal.c_str());
}

// Runs the program to its end; returns its exit status (-1 if it did not
// exit by itself in time) and its standard output.
int RunToExit(const std::vector<std::string>& args, std::string& out) {
  Spawned child = Spawn(args);
  if (child.pid <= 0) return -1;
  bool ended = false;
  out = ReadFrom(
      child.out, [](const std::string&) { return false; }, &ended);
  close(child.out);
  if (!ended) kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KvSimServerCommandLineTest, ExitStatuses) {
  std::string out;
  EXPECT_EQ(0, RunToExit({"--help"}, out));
  EXPECT_EQ(0u, out.rfind("Usage: kvsimserver", 0)) << out;
  EXPECT_EQ(2, RunToExit({"--silent", "ACC@0", "7400"}, out));
  EXPECT_EQ(2, RunToExit({}, out));
  EXPECT_EQ(1, RunToExit({"--record", "/nonexistent/dir/record.log", "7400"}, out));
  EXPECT_EQ(1, RunToExit({"--journal", "/nonexistent/dir/journal", "7400"}, out));

  // A port already taken.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7401);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(taken, 1));
  EXPECT_EQ(1, RunToExit({"--ready", "7401"}, out));
  EXPECT_EQ("", out);
  close(taken);
}

}  // namespace
