// The floor relay as a real process on real sockets: the test plays both the
// accounting server and the printing hook, and checks the bytes each side
// gets, the trace lines in the log, and the replay's order of sending and
// marking. A floor that drifted from the agent's messages, or did its work
// on fewer threads, would make every benchmark figure compare against the
// wrong thing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Generous bound on every wait: a fault fails the test instead of hanging it.
constexpr int kWaitMs = 10000;
using Clock = std::chrono::steady_clock;

bool ReadableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, left <= 0 ? 0 : static_cast<int>(left));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

// Reads from a socket or pipe up to a line feed (kept) or the end of the
// stream; bytes after the line feed stay in `pending`. Empty on time-out.
std::string ReadLine(int fd, std::string& pending, Clock::time_point deadline) {
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      return line;
    }
    if (!ReadableBefore(fd, deadline)) return "";
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      std::string rest;
      rest.swap(pending);
      return rest;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

// Closes its descriptor when the test ends, on a failed assertion too: a
// listener left open would fail the next test's bind.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  operator int() const { return fd; }
  int fd;
};

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
  EXPECT_EQ(0, listen(fd, 8));
  return fd;
}

int AcceptBefore(int fd, Clock::time_point deadline) {
  if (!ReadableBefore(fd, deadline)) return -1;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// kvfloor started with `args`, its standard output on a pipe; killed and
// reaped at the end of the test unless Wait reaped it.
class Floor {
 public:
  explicit Floor(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    args.insert(args.begin(), KVFLOOR_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output = out[0];
  }
  ~Floor() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(output);
  }
  // The exit status once it ends by itself within the bound, else -1.
  int Wait(Clock::time_point deadline) {
    // Its standard output ends when it exits; only then may waitpid block.
    for (;;) {
      if (!ReadableBefore(output, deadline)) return -1;
      char chunk[512];
      const ssize_t n = read(output, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid = -1;
  int output = -1;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KvFloor, RelaysAJobAsTheAgentDoesAndTracesItsSixLines) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  char dir[] = "/tmp/kvfloor_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string log = std::string(dir) + "/floor.log";
  const Fd server(Listen(7010));
  Floor floor({"--port", "7012", "--server-port", "7010", "--log", log});

  const Fd kept(AcceptBefore(server, deadline));
  ASSERT_GE(kept, 0) << "kvfloor did not connect to the server";
  std::string fromFloor;
  EXPECT_EQ("REG\t4\t" + HostName() + "\n", ReadLine(kept, fromFloor, deadline));
  SendAll(kept, "0\t17\n");
  std::string stdoutPending;
  EXPECT_EQ("kvfloor: listening on 127.0.0.1:7012\n",
            ReadLine(floor.output, stdoutPending, deadline));

  const Fd hook(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7012);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(hook, reinterpret_cast<sockaddr*>(&address), sizeof address));
  const std::string request = "ACC\t101\talice\tlaser-1\t3\t1\tws01\n";
  SendAll(hook, request);
  EXPECT_EQ("ACC\t17\t101\talice\tlaser-1\t3\t1\tws01\t0\n", ReadLine(kept, fromFloor, deadline));
  SendAll(kept, "0\t42\tImpressão registrada.\n");
  std::string toHook;
  EXPECT_EQ("0\t42\tImpressão registrada.\n", ReadLine(hook, toHook, deadline));
  // The end of the stream comes after the last trace line of the job.
  EXPECT_EQ("", ReadLine(hook, toHook, deadline)) << "the hook's connection was not closed";

  std::ifstream in(log);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::regex traced(R"(kolvane:([0-9]+):\[[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]:(.*))");
  std::vector<std::string> job;  // channel:text of each line, empty lines as ""
  std::vector<std::string> threads;
  bool waitedFirst = false;
  for (const std::string& line : SplitLines(whole.str())) {
    std::smatch parts;
    if (line.empty()) {
      job.push_back("");  // the line feed of a traced request or message
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, parts, traced)) << "not a trace line: " << line;
    if (parts[2] == "ConnectionStream:waiting connection") {
      if (job.empty()) waitedFirst = true;
      continue;  // the listener's next one may come before or after the job's lines
    }
    job.push_back(parts[2]);
    threads.push_back(parts[1]);
  }
  EXPECT_TRUE(waitedFirst) << "no 'waiting connection' before the connection was attached";
  ASSERT_EQ(7u, job.size()) << whole.str();
  std::smatch fd;
  ASSERT_TRUE(std::regex_match(job[0], fd, std::regex("Socket:attach: ([0-9]+)"))) << job[0];
  const std::vector<std::string> expected = {
      job[0], "AppBase:request: ACC\t101\talice\tlaser-1\t3\t1\tws01", "",
      "KolvaneServer:sending: ACC\t17\t101\talice\tlaser-1\t3\t1\tws01\t0", "", "Socket:destroy",
      "Socket:closing: " + fd[1].str()};
  EXPECT_EQ(expected, job);
  // listener (attach), receiver (request, destroy, closing), sender (sending)
  ASSERT_EQ(5u, threads.size());
  EXPECT_EQ(threads[1], threads[3]);
  EXPECT_EQ(threads[1], threads[4]);
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[2], threads[1]);
  EXPECT_NE(threads[2], threads[0]);
  unlink(log.c_str());
  rmdir(dir);
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Both replay floors: in one thread, and through a sender thread with the
// trace lines a replayed record must write.
class KvFloorReplay : public ::testing::TestWithParam<bool> {};

TEST_P(KvFloorReplay, MarksEachRecordSentBeforeTheNextGoesOut) {
  const bool throughSender = GetParam();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  char dir[] = "/tmp/kvfloor_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string jobs = std::string(dir) + "/jobs.log";
  // Three records: unsent, already sent, unsent.
  std::string file;
  for (const auto& [sent, text] : std::vector<std::pair<char, std::string>>{
           {0, "ACC\t1\ta\tp\t1\t1\th\n"}, {1, "ACC\t2\tb\tp\t1\t1\th\n"}, {0, "ACC\t3\tc\tp\t1\t1\th\n"}}) {
    std::string record(2049, '\0');
    record[0] = sent;
    record.replace(1, text.size(), text);
    file += record;
  }
  std::ofstream(jobs, std::ios::binary) << file;
  const Fd server(Listen(7010));
  const std::string log = std::string(dir) + "/replay.log";
  std::vector<std::string> arguments = {"--replay", jobs, "--server-port", "7010", "--log", log};
  if (throughSender) arguments.push_back("--through-sender");
  Floor floor(arguments);

  const Fd kept(AcceptBefore(server, deadline));
  ASSERT_GE(kept, 0);
  std::string fromFloor;
  EXPECT_EQ("REG\t4\t" + HostName() + "\n", ReadLine(kept, fromFloor, deadline));
  SendAll(kept, "0\t5\n");
  EXPECT_EQ("ACC\t5\t1\ta\tp\t1\t1\th\t1\n", ReadLine(kept, fromFloor, deadline));
  SendAll(kept, "0\t100\t\n");
  EXPECT_EQ("ACC\t5\t3\tc\tp\t1\t1\th\t1\n", ReadLine(kept, fromFloor, deadline));
  {
    // The first record's mark is made before the next record goes out.
    const int fd = open(jobs.c_str(), O_RDONLY | O_CLOEXEC);
    char flags[3] = {};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, pread(fd, &flags[i], 1, i * 2049));
    close(fd);
    EXPECT_EQ(1, flags[0]);
    EXPECT_EQ(1, flags[1]);
    EXPECT_EQ(0, flags[2]);
  }
  SendAll(kept, "0\t101\t\n");
  EXPECT_EQ(0, floor.Wait(deadline));
  EXPECT_NE(0, access(jobs.c_str(), F_OK)) << "the jobs file was not deleted";
  EXPECT_EQ("", ReadLine(kept, fromFloor, deadline)) << "nothing more may be sent";
  if (throughSender) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Two records, four lines each; the message keeps its line feed.
    EXPECT_EQ(2u, Count(text.str(), ":Socket:create\n")) << text.str();
    EXPECT_EQ(1u, Count(text.str(), ":KolvaneServer:sending: ACC\t5\t1\ta\tp\t1\t1\th\t1\n\n"));
    EXPECT_EQ(1u, Count(text.str(), ":KolvaneServer:sending: ACC\t5\t3\tc\tp\t1\t1\th\t1\n\n"));
    EXPECT_EQ(2u, Count(text.str(), ":Socket:destroy\n"));
    EXPECT_EQ(2u, Count(text.str(), ":Socket:closing: -1\n"));
  } else {
    EXPECT_NE(0, access(log.c_str(), F_OK)) << "the one-thread floor writes no trace";
  }
  unlink(log.c_str());
  unlink(jobs.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Ways, KvFloorReplay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ThroughASender")
                                             : std::string("InOneThread");
                         });

}  // namespace
