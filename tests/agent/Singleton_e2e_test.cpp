// One agent at a time, and what the detached agent holds: the real
// kolvaneclient in a sandbox with a /run of its own, where its pid file
// /var/run/kolvaneclient.pid lives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AgentSandbox.h"

namespace {

const char kPidFile[] = "/var/run/kolvaneclient.pid";
// The same file as the test reads it through the sandbox's root: /var/run is
// a link to /run, which would resolve in the test's own file system.
const char kPidFileSeen[] = "/run/kolvaneclient.pid";

std::string HostName() {
  char name[256] = {0};
  gethostname(name, 255);
  return name;
}

std::string Link(const std::string& path) {
  char target[4096] = {0};
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "<" + path + " unreadable>";
}

// Whether two paths name the same file (the same character device, or the
// same device and inode), whoever's root each is seen from: a test that runs
// in a chroot reads the sandbox's links as paths from outside its own root.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  if (stat(a.c_str(), &x) != 0 || stat(b.c_str(), &y) != 0) return false;
  if (S_ISCHR(x.st_mode) || S_ISCHR(y.st_mode))
    return S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode) && x.st_rdev == y.st_rdev;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The signals a process ignores, from its status in /proc.
unsigned long long IgnoredSignals(int pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 7, "SigIgn:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  return 0;
}

class SingleAgentTest : public ::testing::Test {
 protected:
  // Starts the agent against a simulated server and waits until it serves.
  void StartAgent(const std::string& before = "") {
    sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
    std::vector<std::string> command = AgentSandbox::AgentWithServer(7000);
    if (!before.empty()) command.back() = before + command.back();
    sandbox.Start(command);
    registration = "REG\t4\t" + HostName() + "\n";
    ASSERT_TRUE(sandbox.WaitFor([&] { return sandbox.ServerRecord() == registration; }))
        << sandbox.ServerRecord();
    ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:open listener...\n"));
    pidText = ReadFile(sandbox.InsidePath(kPidFileSeen));
    daemon = atoi(pidText.c_str());
  }

  AgentSandbox sandbox;
  std::string registration;
  std::string pidText;
  int daemon = 0;  // the running agent's pid in the sandbox
};

TEST_F(SingleAgentTest, PidFileNamesTheDetachedAgentAndIsReadableByAll) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_GT(daemon, 0) << pidText;
  EXPECT_EQ(std::to_string(daemon) + "\n", pidText);
  EXPECT_EQ("kolvaneclient\n",
            ReadFile(sandbox.InsidePath("/proc/" + std::to_string(daemon) + "/comm")));
  EXPECT_NE(sandbox.StartedPid(), daemon) << "the detached child, not the starting process";
  struct stat status;
  ASSERT_EQ(0, stat(sandbox.InsidePath(kPidFileSeen).c_str(), &status));
  EXPECT_EQ(0644u, status.st_mode & 07777);
}

// A second start while one runs: the version is still shown, anything else
// is refused on the terminal, and the running agent's log, server and pid
// file are left alone.
TEST_F(SingleAgentTest, SecondStartIsRefusedWithoutTouchingTheRunningAgent) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string logBefore = ReadFile(sandbox.EventsLog());

  for (int i = 0; i < 3; ++i) {
    const AgentSandbox::Result version = sandbox.RunInside(AgentSandbox::Agent({"-v"}));
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("Versão: 2.4.2.0\n", version.out);
    EXPECT_EQ("", version.err);
  }
  const std::string refusal =
      "Outro agente está em execução (pid " + std::to_string(daemon) + ")\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--bad"}, {"-v", "--bad"}}) {
    const AgentSandbox::Result second = sandbox.RunInside(AgentSandbox::Agent(args));
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("", second.out);
    EXPECT_EQ(refusal, second.err);
  }

  // Every refused start has ended: nothing of them can reach the files later.
  EXPECT_FALSE(FileExists(sandbox.EventsLog(1))) << "the running agent's log was rotated";
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_EQ(0u, log.find(logBefore)) << "the running agent's log lost its start";
  EXPECT_EQ(std::string::npos, log.find(":main:starting app...", logBefore.size()))
      << "a second start wrote to the log:\n"
      << log;
  EXPECT_EQ(registration, sandbox.ServerRecord()) << "registered twice";
  EXPECT_EQ(pidText, ReadFile(sandbox.InsidePath(kPidFileSeen)));
  EXPECT_EQ(1, sandbox.CountProcesses("kolvaneclient"));
}

// A pid file left by an agent that has gone holds no lock: it is taken over.
TEST_F(SingleAgentTest, FileOfADeadAgentIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(
      StartAgent(std::string("printf '99999\\n12345678\\n' > ") + kPidFile + "; "));
  ASSERT_GT(daemon, 0) << pidText;
  EXPECT_EQ(std::to_string(daemon) + "\n", pidText);
}

// Started with standard input and error closed, the agent's first files
// would take descriptors 0 and 2, which the detach then replaces: the lock
// would go with them, and a second start would run beside the first.
TEST_F(SingleAgentTest, StartedWithClosedStandardDescriptorsItStillKeepsOthersOut) {
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  std::vector<std::string> command = AgentSandbox::AgentWithServer(7000);
  const std::string exec = "exec " + AgentSandbox::Agent()[0];
  const size_t at = command.back().find(exec);
  ASSERT_NE(std::string::npos, at) << command.back();
  command.back().insert(at + exec.size(), " <&- 2>&-");
  sandbox.Start(command);
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:open listener...\n"));

  const AgentSandbox::Result second = sandbox.RunInside(AgentSandbox::Agent());
  EXPECT_EQ(1, second.status) << second.err;
  EXPECT_EQ(0u, second.err.find("Outro agente está em execução (pid ")) << second.err;
  EXPECT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 1; }, 5000))
      << sandbox.CountProcesses("kolvaneclient");
}

// The pid file is for information only: a user's shared lock on it does not
// keep the agent from starting, and its removal (as a service manager
// removes it after a start it counts as failed) does not let a second agent
// in.
TEST_F(SingleAgentTest, ThePidFileCanNeitherBlockTheAgentNorLetASecondIn) {
  // nobody holds a shared lock on the file before the agent starts; the
  // FIFO says when the lock is taken.
  ASSERT_NO_FATAL_FAILURE(StartAgent(
      std::string("echo 1 > ") + kPidFile + " && chmod 0644 " + kPidFile +
      " && mkfifo -m 0666 /run/latch && { setpriv --reuid=65534 --regid=65534 --clear-groups "
      "flock -s " + kPidFile + " sh -c 'echo locked > /run/latch; exec sleep 600' & } && "
      "read locked < /run/latch && "));
  ASSERT_GT(daemon, 0) << pidText;
  // (The starting process, and a sanitizer's leak check at its exit, may
  // take a moment to go.)
  EXPECT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 1; }, 5000))
      << sandbox.CountProcesses("kolvaneclient");

  ASSERT_EQ(0, unlink(sandbox.InsidePath(kPidFileSeen).c_str()));
  const AgentSandbox::Result second = sandbox.RunInside(AgentSandbox::Agent());
  EXPECT_EQ(1, second.status) << second.err;
  EXPECT_EQ("Outro agente está em execução (pid " + std::to_string(daemon) + ")\n", second.err);
  EXPECT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 1; }, 5000))
      << sandbox.CountProcesses("kolvaneclient");
}

// After detaching, the agent keeps no directory, terminal or pipe: it works
// from /, standard input and output are /dev/null, standard error is its
// events log, and a write to a peer or pipe that has gone cannot kill it.
TEST_F(SingleAgentTest, DetachedAgentHoldsNoTerminalAndIgnoresSigpipe) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const int host = sandbox.HostPid(daemon);
  ASSERT_GT(host, 0);
  const std::string proc = "/proc/" + std::to_string(host);
  EXPECT_TRUE(SameFile(proc + "/cwd", proc + "/root")) << Link(proc + "/cwd");
  EXPECT_TRUE(SameFile(proc + "/fd/0", "/dev/null")) << Link(proc + "/fd/0");
  EXPECT_TRUE(SameFile(proc + "/fd/1", "/dev/null")) << Link(proc + "/fd/1");
  EXPECT_TRUE(SameFile(proc + "/fd/2", sandbox.EventsLog())) << Link(proc + "/fd/2");
  EXPECT_NE(0u, IgnoredSignals(host) & (1ull << (SIGPIPE - 1)));
}

// A write to a pipe nobody reads any more fails instead of ending the agent:
// here the version, printed into such a pipe.
TEST(AgentSigpipeTest, VersionIntoAPipeWithoutReaderDoesNotKillTheAgent) {
  AgentSandbox sandbox;
  // The FIFO's read ends are all closed before the agent writes to it.
  const std::string script =
      "mkfifo /var/log/fifo && exec 3<>/var/log/fifo 4</var/log/fifo 5>/var/log/fifo && "
      "exec 3>&- 4<&- && " +
      AgentSandbox::Agent()[0] + " -v >&5; echo $? > /var/log/status";
  sandbox.Run({"/bin/sh", "-c", script});
  EXPECT_EQ("0\n", ReadFile(sandbox.dir() / "log/status")) << "141 is death by SIGPIPE";
}

}  // namespace
