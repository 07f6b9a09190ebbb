// The kolvane program as CUPS starts it, outside CUPS: discovery, usage, and
// device URIs that stop the queue; and whose rights the real backend gets.
#include "Backend.h"

#include <cups/backend.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <iostream>
#include <vector>

#include "TempDir.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real kolvane with `args` and DEVICE_URI `uri` (none when empty),
// CUPS_SERVERBIN `serverBin`.
Ran RunKolvane(const std::vector<std::string>& args, const std::string& uri,
               const std::string& serverBin) {
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (uri.empty())
      unsetenv("DEVICE_URI");
    else
      setenv("DEVICE_URI", uri.c_str(), 1);
    setenv("CUPS_SERVERBIN", serverBin.c_str(), 1);
    // No scheduler to ask.
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    std::vector<std::string> words{KV_BACKEND_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ran ran;
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = ReadFile(dir / "out");
  ran.err = ReadFile(dir / "err");
  return ran;
}

TEST(BackendTest, WithoutArgumentsItPrintsOneDiscoveryLine) {
  const Ran ran = RunKolvane({}, "", "/nonexistent");
  EXPECT_EQ(CUPS_BACKEND_OK, ran.status);
  EXPECT_EQ(0u, ran.out.find("network kolvane \"Unknown\" \""));
  EXPECT_EQ(1, std::count(ran.out.begin(), ran.out.end(), '\n')) << ran.out;
}

TEST(BackendTest, WrongArgumentCountsFailWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"1"}, std::vector<std::string>{"1", "u", "t", "1"},
        std::vector<std::string>{"1", "u", "t", "1", "", "f", "extra"}}) {
    const Ran ran = RunKolvane(args, "kolvane:socket://x", "/nonexistent");
    EXPECT_EQ(CUPS_BACKEND_FAILED, ran.status) << args.size();
    EXPECT_NE(std::string::npos, ran.err.find("Uso:")) << ran.err;
  }
}

TEST(BackendTest, ADeviceUriWithoutARunnablePrinterStopsTheQueueWithAnErrorLine) {
  TempDir serverBin;
  const std::string uris[] = {"kolvane:", "kolvane:socket", "kolvane:nosuch://x",
                              "kolvane:../x://y", "socket://x"};
  for (const std::string& uri : uris) {
    const Ran ran = RunKolvane({"1", "alice", "t", "1", ""}, uri, serverBin.path());
    EXPECT_EQ(CUPS_BACKEND_STOP, ran.status) << uri;
    EXPECT_EQ(0u, ran.err.find("ERROR: ")) << uri << ": " << ran.err;
    EXPECT_EQ(1, std::count(ran.err.begin(), ran.err.end(), '\n')) << ran.err;
  }
}

TEST(BackendTest, TheRealBackendRunsAsRootOnlyWhenOthersMayNotExecuteIt) {
  struct Case {
    unsigned mode;
    bool root;
  };
  const Case cases[] = {{0700, true},  {0500, true},  {0744, true},  {0754, true},
                        {0755, false}, {0751, false}, {0711, false}, {0705, false}};
  for (const Case& c : cases) EXPECT_EQ(c.root, Backend::RunsAsRoot(c.mode)) << std::oct << c.mode;
}

// One connection on 127.0.0.1:7002 at most, answered with `reply`; what it
// received, or "<none>" when nothing connected within `milliseconds`.
std::string ServeOnce(int listener, const std::string& reply, int milliseconds) {
  struct pollfd wait = {listener, POLLIN, 0};
  if (poll(&wait, 1, milliseconds) <= 0) return "<none>";
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string request;
  char chunk[4096];
  while (request.empty() || request.back() != '\n') {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  close(fd);
  return request;
}

// Without a scheduler to ask, the job's uuid and host come from its options;
// a second run of the same job reuses the verdict and asks nobody.
TEST(BackendTest, WithoutTheSchedulerTheOptionsGiveUuidAndHostAndTheLedgerServesARunAgain) {
  for (const char* target : {"/etc/opt", "/var/spool"})
    ASSERT_EQ(0, mount("tmpfs", target, "tmpfs", 0, "mode=0755")) << target;
  mkdir("/etc/opt/kolvane", 0755);
  WriteFile("/etc/opt/kolvane/client.conf", "server=s\nport=7000\n");
  TempDir serverBin;
  chmod(serverBin.path().c_str(), 0755);
  mkdir((serverBin / "backend").c_str(), 0755);
  mkdir((serverBin / "device").c_str(), 0777);
  chmod((serverBin / "device").c_str(), 0777);
  const std::string copy = "cp " + std::string(KV_TESTDEVICE_BIN) + " " + serverBin / "backend/";
  ASSERT_EQ(0, system(copy.c_str()));
  WriteFile(serverBin / "doc.ps", "%!PS-Adobe-3.0\n%%Page: 1 1\n%%Page: 2 2\n");

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 4));

  const std::vector<std::string> args{
      "12", "alice", "Relatório", "3",
      "job-uuid=urn:uuid:6f1c job-originating-host-name=pc7.example.org", serverBin / "doc.ps"};
  // The printer's URI carries credentials: they reach the real backend in
  // DEVICE_URI only, never in its arguments nor in a message.
  const std::string uri = "kolvane:kvtestdevice://alice:s3cret@" + (serverBin / "device");
  for (int run = 1; run <= 2; ++run) {
    std::string request;
    std::thread agent([&] { request = ServeOnce(listener, "0\t57\tOk\n", run == 1 ? 10000 : 300); });
    const Ran ran = RunKolvane(args, uri, serverBin.path());
    agent.join();
    EXPECT_EQ(0, ran.status) << ran.err;
    EXPECT_EQ(std::string::npos, ran.err.find("s3cret")) << ran.err;
    if (run == 1)
      EXPECT_EQ("ACC\t12\talice\t\t2\t3\tpc7.example.org\tRelatório\n", request);
    else
      EXPECT_EQ("<none>", request) << "asked again";
    EXPECT_EQ(ReadFile(serverBin / "doc.ps"),
              ReadFile(serverBin / ("device/job-12-" + std::to_string(run))));
  }
  const std::string shown = "kvtestdevice:///" + (serverBin / "device").substr(1) + "\n";
  EXPECT_EQ(shown + shown, ReadFile(serverBin / "device/argv0"));
  struct stat status;
  ASSERT_EQ(0, stat("/var/spool/kolvane/ledger", &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ(0u, ReadFile("/var/spool/kolvane/ledger").find("urn:uuid:6f1c\t"));
  close(listener);
  umount2("/var/spool", MNT_DETACH);
  umount2("/etc/opt", MNT_DETACH);
}

// A job cancelled while its pages are being counted ends at once as
// cancelled: the counting child is killed and reaped, and the agent is never
// asked. The count is known to be under way through the test latch (the
// child writes to a FIFO, then waits for ever), not through a sleep.
TEST(BackendTest, ACancelWhileCountingEndsTheJobAtOnceAndAsksNobody) {
  TempDir dir;
  WriteFile(dir / "client.conf", "server=s\nport=7000\n");
  WriteFile(dir / "doc.ps", "%!PS-Adobe-3.0\n%%Page: 1 1\n");
  mkdir((dir / "bin").c_str(), 0755);
  mkdir((dir / "bin/backend").c_str(), 0755);
  const std::string copy = "cp " + std::string(KV_TESTDEVICE_BIN) + " " + dir / "bin/backend/";
  ASSERT_EQ(0, system(copy.c_str()));
  ASSERT_EQ(0, mkfifo((dir / "latch").c_str(), 0600));
  const int latch = open((dir / "latch").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(latch, 0);
  // The agent's port: nothing may connect to it.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 4));

  const pid_t backend = fork();
  if (backend == 0) {
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    setenv("DEVICE_URI", ("kolvane:kvtestdevice:" + dir.path()).c_str(), 1);
    setenv("CUPS_SERVERBIN", (dir / "bin").c_str(), 1);
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    Backend::Settings settings;
    settings.configPath = dir / "client.conf";
    settings.ledgerPath = dir / "ledger";
    settings.countLatch = dir / "latch";
    std::vector<std::string> words{"kolvane", "5", "alice", "t", "1", "", dir / "doc.ps"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    _exit(Backend(settings).Run(static_cast<int>(words.size()), argv.data()));
  }
  struct pollfd wait = {latch, POLLIN, 0};
  ASSERT_EQ(1, poll(&wait, 1, 30000)) << "the count never started";
  char byte = 0;
  ASSERT_EQ(1, read(latch, &byte, 1));
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(backend, SIGTERM));
  int status = 0;
  ASSERT_EQ(backend, waitpid(backend, &status, 0));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(CUPS_BACKEND_CANCEL, WEXITSTATUS(status));
  EXPECT_LT(ended - cancelled, std::chrono::seconds(2));
  // The counting child held the FIFO's only writer: its end is seen at once.
  ASSERT_EQ(1, poll(&wait, 1, 0)) << "the counting child outlived the backend";
  EXPECT_TRUE(wait.revents & POLLHUP);
  EXPECT_EQ(0, read(latch, &byte, 1));
  EXPECT_EQ("<none>", ServeOnce(listener, "0\t1\tOk\n", 0));
  const std::string err = ReadFile(dir / "err");
  EXPECT_EQ(std::string::npos, err.find("Pedindo autorização")) << err;
  EXPECT_FALSE(FileExists(dir / "runs")) << "printed";
  std::cout << "cancelled while counting: ended in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled).count()
            << " ms\n";
  close(listener);
  close(latch);
}

}  // namespace
