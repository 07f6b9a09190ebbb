// The kolvane program as CUPS starts it, outside CUPS: discovery, usage, and
// device URIs that stop the queue; and whose rights the real backend gets.
#include "Backend.h"

#include <arpa/inet.h>
#include <cups/backend.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "HookPortPeers.h"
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

// A printer's queue outside CUPS: the agent's configuration, a document,
// the test device as the real backend, a ledger and a scheduler's spool,
// all in a private folder; the backend runs in a child with test settings.
class LocalQueue {
 public:
  explicit LocalQueue(const std::string& config) {
    WriteFile(dir / "client.conf", "server=s\nport=7000\n" + config);
    WriteFile(dir / "doc.ps", "%!PS-Adobe-3.0\n%%Page: 1 1\n");
    mkdir((dir / "bin").c_str(), 0755);
    mkdir((dir / "bin/backend").c_str(), 0755);
    mkdir((dir / "spool").c_str(), 0700);
    // The test device runs as CUPS's user, and records its runs in device/.
    chmod(dir.path().c_str(), 0755);
    chmod((dir / "bin").c_str(), 0755);
    mkdir((dir / "device").c_str(), 0777);
    chmod((dir / "device").c_str(), 0777);
    // The scheduler still knows job 5.
    WriteFile(dir / "spool/c00005", "");
    const std::string copy = "cp " + std::string(KV_TESTDEVICE_BIN) + " " + dir / "bin/backend/";
    if (system(copy.c_str()) != 0) ADD_FAILURE() << copy;
    settings.configPath = dir / "client.conf";
    settings.ledgerPath = dir / "ledger";
    settings.agentTimeoutMs = 1000;
    settings.withdrawTimeoutMs = 2000;
    settings.agentFirstPauseMs = 10;
    settings.agentMaxPauseMs = 50;
  }

  // Starts job 5 of alice, uuid urn:uuid:job5, from its file; standard
  // error goes to err().
  pid_t Start() {
    const pid_t backend = fork();
    if (backend == 0) {
      const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      setenv("DEVICE_URI", ("kolvane:kvtestdevice:" + (dir / "device")).c_str(), 1);
      setenv("CUPS_SERVERBIN", (dir / "bin").c_str(), 1);
      setenv("CUPS_REQUESTROOT", (dir / "spool").c_str(), 1);
      setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
      std::vector<std::string> words{
          "kolvane", "5", "alice", "t", "1", "job-uuid=urn:uuid:job5", dir / "doc.ps"};
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(&word[0]);
      argv.push_back(nullptr);
      _exit(Backend(settings).Run(static_cast<int>(words.size()), argv.data()));
    }
    return backend;
  }
  // Runs job 5 to its end; its exit status, or -1 when it did not exit.
  int Run() { return Wait(Start()); }
  static int Wait(pid_t backend) {
    int status = 0;
    if (waitpid(backend, &status, 0) != backend || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // The times the test device printed.
  size_t Printed() const {
    const std::string runs = ReadFile(dir / "device/runs");
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::string err() const { return ReadFile(dir / "err"); }

  TempDir dir;
  Backend::Settings settings;
};

// A test latch the backend reaches: a FIFO it writes one byte to.
struct Latch {
  explicit Latch(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Latch() {
    if (fd >= 0) close(fd);
  }
  // Waits, at most 30 s, for the byte.
  bool Reached() {
    struct pollfd wait = {fd, POLLIN, 0};
    char byte = 0;
    return fd >= 0 && poll(&wait, 1, 30000) == 1 && read(fd, &byte, 1) == 1;
  }
  int fd = -1;
};

// A job cancelled while its pages are being counted ends at once as
// cancelled: the counting child is killed and reaped, and the agent is never
// asked. The count is known to be under way through the test latch (the
// child writes to a FIFO, then waits for ever), not through a sleep.
TEST(BackendTest, ACancelWhileCountingEndsTheJobAtOnceAndAsksNobody) {
  LocalQueue queue("");
  Latch latch(queue.dir / "latch");
  queue.settings.countLatch = queue.dir / "latch";
  // The agent's port: nothing may connect to it.
  ScriptedAgent agent({});

  const pid_t backend = queue.Start();
  ASSERT_TRUE(latch.Reached()) << "the count never started";
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(backend, SIGTERM));
  EXPECT_EQ(CUPS_BACKEND_CANCEL, LocalQueue::Wait(backend));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_LT(ended - cancelled, std::chrono::seconds(2));
  // The counting child held the FIFO's only writer: its end is seen at once.
  struct pollfd wait = {latch.fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&wait, 1, 0)) << "the counting child outlived the backend";
  EXPECT_TRUE(wait.revents & POLLHUP);
  char byte = 0;
  EXPECT_EQ(0, read(latch.fd, &byte, 1));
  EXPECT_FALSE(agent.Pending());
  EXPECT_EQ(std::string::npos, queue.err().find("Pedindo autorização")) << queue.err();
  EXPECT_EQ(0u, queue.Printed()) << "printed";
  std::cout << "cancelled while counting: ended in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled).count()
            << " ms\n";
}

// A cancellation that reaches the backend just before it would ask (held
// there by the test latch): the agent hears nothing at all.
TEST(BackendTest, ACancelBeforeTheQuestionSendsNothing) {
  LocalQueue queue("");
  Latch latch(queue.dir / "ask");
  ASSERT_EQ(0, mkfifo((queue.dir / "ask.go").c_str(), 0600));
  queue.settings.askLatch = queue.dir / "ask";
  // Any connection would wait in its backlog.
  ScriptedAgent agent({});

  const pid_t backend = queue.Start();
  ASSERT_TRUE(latch.Reached()) << "the backend never came to ask";
  ASSERT_EQ(0, kill(backend, SIGTERM));
  // The signal is pending in the backend (it takes it through a descriptor)
  // before it is let go on.
  const int go = open((queue.dir / "ask.go").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(go, 0);
  ASSERT_EQ(1, write(go, "g", 1));
  close(go);
  EXPECT_EQ(CUPS_BACKEND_CANCEL, LocalQueue::Wait(backend)) << queue.err();
  EXPECT_FALSE(agent.Pending()) << "it connected";
  EXPECT_EQ(0u, queue.Printed());
}

// The agent took the request and gave no verdict (it closed, or said
// nothing within the time): the request is withdrawn, the ledger says so,
// and the job, still waiting for the agent, asks again. The agent sees ACC,
// DEL, ACC: one charge. A run of the job that CUPS starts again uses the
// verdict. A run after one that was stopped with its request out (the ledger
// says "asked"), or a withdrawal the agent did not take, is withdrawn
// before the job is asked about again.
TEST(BackendTest, ARequestGivenUpIsWithdrawnAndTheJobIsChargedOnce) {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  const std::string acc = "ACC\t5\talice\t\t1\t1\t" + std::string(host) + "\tt\n";
  const std::string del = "DEL\t5\talice\t\t" + std::string(host) + "\n";
  struct Case {
    const char* name;
    const char* ledger;  // before the run
    std::vector<std::string> steps;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"closes after reading", "", {ScriptedAgent::kClose, "\n", "0\t57\tOk\n"}, {acc, del, acc}},
      {"never answers", "", {ScriptedAgent::kSilent, "\n", "0\t57\tOk\n"}, {acc, del, acc}},
      {"asked by a stopped run",
       "urn:uuid:job5\t5\tasked\t0\t0\t0\t\n",
       {"\n", "0\t57\tOk\n"},
       {del, acc}},
      // The agent did not take the withdrawal: it is owed, and sent again
      // before the next question.
      {"withdrawal not taken",
       "",
       {ScriptedAgent::kClose, ScriptedAgent::kClose, "\n", "0\t57\tOk\n"},
       {acc, del, del, acc}},
  };
  for (const Case& c : cases) {
    LocalQueue queue("hook_when_agent_down=retry\n");
    if (c.ledger[0] != '\0') WriteFile(queue.dir / "ledger", c.ledger);
    {
      ScriptedAgent agent(c.steps);
      EXPECT_EQ(0, queue.Run()) << c.name << ": " << queue.err();
      EXPECT_EQ(c.heard, agent.Finish()) << c.name;
      EXPECT_FALSE(agent.Pending()) << c.name;
    }
    EXPECT_EQ(0u, ReadFile(queue.dir / "ledger").find("urn:uuid:job5\t5\tanswered\t"))
        << c.name << ": " << ReadFile(queue.dir / "ledger");
    ScriptedAgent nobody({});
    EXPECT_EQ(0, queue.Run()) << c.name;
    EXPECT_FALSE(nobody.Pending()) << c.name << ": asked again";
    EXPECT_EQ(2u, queue.Printed()) << c.name;
  }
}

// Another user listening on the agent's port is not the agent, whatever it
// answers: it is told nothing, CUPS's log names its uid, and the job goes
// as hook_when_agent_down says, never as accounted.
TEST(BackendTest, AStrangerOnTheHookPortIsToldNothingAndAccountsNothing) {
  struct Case {
    const char* setting;
    int status;
    size_t printed;
    const char* says;
  };
  const Case cases[] = {
      {"cancel", CUPS_BACKEND_CANCEL, 0, "foi cancelado"},
      {"print", 0, 1, "sem contabilização"},
  };
  for (const Case& c : cases) {
    LocalQueue queue(std::string("hook_when_agent_down=") + c.setting + "\n");
    StrangerOnThePort stranger;
    ASSERT_TRUE(stranger.listening());
    EXPECT_EQ(c.status, queue.Run()) << c.setting << ": " << queue.err();
    EXPECT_EQ("0", stranger.Heard()) << c.setting;
    EXPECT_EQ(c.printed, queue.Printed()) << c.setting;
    const std::string err = queue.err();
    EXPECT_NE(std::string::npos, err.find("ERROR: kolvane: a porta 127.0.0.1:7002 é do uid 65534"))
        << err;
    EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    EXPECT_EQ(std::string::npos, ReadFile(queue.dir / "ledger").find("answered")) << c.setting;
  }
}

// An agent that stays down: the run waits for it as long as hook_agent_wait
// says, then ends so that CUPS runs the job again at once, uncounted.
TEST(BackendTest, ARunWaitsForTheAgentThenAsksToBeRunAgainAtOnce) {
  LocalQueue queue("hook_when_agent_down=retry\nhook_agent_wait=1\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CUPS_BACKEND_RETRY_CURRENT, queue.Run()) << queue.err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(std::string::npos, queue.err().find("INFO: O trabalho aguarda o agente Kolvane"))
      << queue.err();
  EXPECT_EQ(0u, queue.Printed());
}

}  // namespace
