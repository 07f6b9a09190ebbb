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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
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
  const std::string uri = "kolvane:kvtestdevice:" + (serverBin / "device");
  for (int run = 1; run <= 2; ++run) {
    std::string request;
    std::thread agent([&] { request = ServeOnce(listener, "0\t57\tOk\n", run == 1 ? 10000 : 300); });
    const Ran ran = RunKolvane(args, uri, serverBin.path());
    agent.join();
    EXPECT_EQ(0, ran.status) << ran.err;
    if (run == 1)
      EXPECT_EQ("ACC\t12\talice\t\t2\t3\tpc7.example.org\tRelatório\n", request);
    else
      EXPECT_EQ("<none>", request) << "asked again";
    EXPECT_EQ(ReadFile(serverBin / "doc.ps"),
              ReadFile(serverBin / ("device/job-12-" + std::to_string(run))));
  }
  struct stat status;
  ASSERT_EQ(0, stat("/var/spool/kolvane/ledger", &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ(0u, ReadFile("/var/spool/kolvane/ledger").find("urn:uuid:6f1c\t"));
  close(listener);
  umount2("/var/spool", MNT_DETACH);
  umount2("/etc/opt", MNT_DETACH);
}

}  // namespace
