// The real kolvanectl, run as a program in this test's private mount and
// network namespace, with its own /run, /etc/opt and /var/log (tmpfs), so
// that the fixed paths it reads are the test's. A stand-in holds the agent's
// lock; the last test runs the real agent and accounting server stand-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AgentSandbox.h"
#include "AgentStandIn.h"
#include "TempDir.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs `command` through the shell with a time limit; standard error goes
// with standard output.
Outcome Shell(const std::string& command) {
  TempDir dir;
  const std::string line = "timeout -k 5 60 sh -c '" + command + "' >" + (dir / "out") + " 2>&1";
  const int status = system(line.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = ReadFile(dir / "out");
  return outcome;
}

Outcome Ctl(const std::string& args, const std::string& asUser = "") {
  std::string command = std::string(KV_CTL_BIN) + " " + args;
  if (!asUser.empty())
    command = "setpriv --reuid=" + asUser + " --regid=" + asUser + " --clear-groups " + command;
  return Shell(command);
}

std::string Record(unsigned char first, const std::string& text) {
  std::string record(2049, '\0');
  record[0] = static_cast<char>(first);
  record.replace(1, text.size(), text);
  return record;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The accounting server's stand-in for the reachability check: it listens
// and never accepts; the kernel completes connections for it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class KolvanectlTest : public testing::Test {
 protected:
  void SetUp() override {
    // This process has a mount namespace of its own (the test main).
    for (const char* dir : {"/run", "/etc/opt", "/var/log"})
      ASSERT_EQ(mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << dir;
    ASSERT_EQ(mkdir("/etc/opt/kolvane", 0755), 0);
    ASSERT_EQ(mkdir("/var/log/kolvane", 0750), 0);
  }
  void TearDown() override {
    for (const char* dir : {"/var/log", "/etc/opt", "/run"}) umount2(dir, MNT_DETACH);
  }

  void Configure(int port) {
    WriteFile("/etc/opt/kolvane/client.conf",
              "server=127.0.0.1\nport=" + std::to_string(port) + "\n");
    chmod("/etc/opt/kolvane/client.conf", 0644);
  }
  static void WriteEvents(const std::string& text) {
    WriteFile("/var/log/kolvane/events_0.log", text);
    chmod("/var/log/kolvane/events_0.log", 0640);
  }
};

const char kJob[] = "ACC\t101\talice\tlaser-1\t3\t1\tws01\tRelatório\n";

TEST_F(KolvanectlTest, HealthyWorkstation) {
  Listener server;
  Configure(server.port());
  AgentStandIn agent("/var/run/kolvaneclient.pid");
  WriteEvents(
      "kolvane:1:[16/12 10:00:00]:AppBase:open receiver...\n"
      "2026-12-16 (10:00:01)\tfirst\n"
      "kolvane:1:[16/12 10:00:02]:AppBase:logging...\n"
      "2026-12-16 (10:00:03)\tsecond\nwith a second line\n");
  const Outcome status = Ctl("status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_TRUE(Contains(status.out, "status:        healthy\n")) << status.out;
  EXPECT_TRUE(Contains(status.out, "agent:         running, pid " + std::to_string(agent.pid())))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "reachable at 127.0.0.1:" + std::to_string(server.port())))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "offline jobs:  none waiting")) << status.out;
  EXPECT_TRUE(Contains(status.out,
                       "  2026-12-16 (10:00:01) first\n"
                       "  2026-12-16 (10:00:03) second\n"
                       "                        with a second line\n"))
      << status.out;
  EXPECT_FALSE(Contains(status.out, "logging...")) << status.out;
  EXPECT_FALSE(Contains(status.out, "not read")) << status.out;

  const Outcome json =
      Shell(std::string(KV_CTL_BIN) +
            " status --json | jq -e \".status == \\\"healthy\\\" and "
            ".agent.pid == " +
            std::to_string(agent.pid()) + " and (.events.entries | length) == 2\"");
  EXPECT_EQ(json.status, 0) << json.out;
}

TEST_F(KolvanectlTest, WarningsAndFailures) {
  Listener server;
  Configure(server.port());
  auto agent = std::make_unique<AgentStandIn>("/var/run/kolvaneclient.pid");

  // Jobs waiting offline: a warning that names the oldest.
  WriteFile("/var/log/kolvane/jobs.log", Record(1, "ACC\t100\tzoe\n") + Record(0, kJob));
  Outcome status = Ctl("status");
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_TRUE(Contains(status.out, "status:        warning: 1 job(s) waiting offline\n"))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "1 waiting, 1 sent")) << status.out;
  EXPECT_TRUE(Contains(status.out, "oldest waiting: #2 job=101 user=alice printer=laser-1"))
      << status.out;

  // The server out of reach as well.
  server.Close();
  status = Ctl("status");
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_TRUE(Contains(status.out, "NOT REACHABLE at 127.0.0.1:" + std::to_string(server.port()) +
                                       ": connect: Connection refused"))
      << status.out;

  // The agent gone: critical, whatever else.
  agent.reset();
  status = Ctl("status");
  EXPECT_EQ(status.status, 2) << status.out;
  EXPECT_TRUE(Contains(status.out, "status:        critical: the agent is not running"))
      << status.out;

  // A configuration the agent cannot start with.
  WriteFile("/etc/opt/kolvane/client.conf", "server=\nport=7000\n");
  status = Ctl("status --json");
  EXPECT_EQ(status.status, 2) << status.out;
  EXPECT_TRUE(Contains(status.out, "\"usable\":false")) << status.out;
  EXPECT_TRUE(Contains(status.out, "\"server\":{\"checked\":false}")) << status.out;
}

// Entries written before the agent escaped them, and titles in the jobs
// file, hold whatever a user typed: kolvanectl's text never passes a byte a
// terminal obeys, nor invalid UTF-8.
TEST_F(KolvanectlTest, WhatUsersTypedReachesTheTerminalEscaped) {
  Listener server;
  Configure(server.port());
  AgentStandIn agent("/var/run/kolvaneclient.pid");
  WriteFile("/var/log/kolvane/jobs.log",
            Record(0, "ACC\t101\talice\tlaser-1\t3\t1\tws01\t\x1b]0;pwned\x07\n"));
  WriteEvents("2026-12-16 (10:00:01)\tWARNING: remote job being ignored: \x1b[2J\x1b[31m\xff\n");
  for (const char* command : {"status", "jobs"}) {
    const Outcome outcome = Ctl(command);
    for (const char raw : {'\x1b', '\x07', '\xff'})
      EXPECT_FALSE(Contains(outcome.out, std::string(1, raw))) << command << "\n" << outcome.out;
  }
  const Outcome status = Ctl("status");
  EXPECT_TRUE(Contains(status.out, "remote job being ignored: \\x1b[2J\\x1b[31m\\xff\n"))
      << status.out;
  EXPECT_TRUE(Contains(Ctl("jobs").out, "\\x1b]0;pwned\\x07")) << Ctl("jobs").out;
}

TEST_F(KolvanectlTest, AnyUserSeesWhatItMayRead) {
  Listener server;
  Configure(server.port());
  AgentStandIn agent("/var/run/kolvaneclient.pid");
  WriteFile("/var/log/kolvane/jobs.log", Record(0, kJob));
  chmod("/var/log/kolvane/jobs.log", 0600);
  WriteEvents("2026-12-16 (10:00:01)\tfirst\n");

  // nobody may read the pid file (0644) and the configuration (0644), not
  // the log directory (0750 root).
  const Outcome status = Ctl("status", "65534");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_TRUE(Contains(status.out, "agent:         running, pid " + std::to_string(agent.pid())))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "reachable at 127.0.0.1")) << status.out;
  EXPECT_TRUE(Contains(status.out,
                       "offline jobs:  unknown (could not read: /var/log/kolvane/jobs.log: open: "
                       "Permission denied)"))
      << status.out;
  EXPECT_TRUE(
      Contains(status.out, "not read:      /var/log/kolvane/events_0.log: open: Permission denied"))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "(run as root to see everything)")) << status.out;

  const Outcome jobs = Ctl("jobs", "65534");
  EXPECT_EQ(jobs.status, 1) << jobs.out;
  EXPECT_TRUE(Contains(jobs.out, "/var/log/kolvane/jobs.log: could not read: ")) << jobs.out;
  // Root sees the job.
  EXPECT_EQ(Ctl("jobs").status, 0);
}

TEST_F(KolvanectlTest, JobsListsEveryRecordAndTheDamagedOnes) {
  WriteFile("/var/log/kolvane/jobs.log",
            Record(1, "ACC\t100\tzoe\tlaser-1\t1\t1\tws01\tmemo\n") + Record(0, kJob) + "xyz");
  Outcome jobs = Ctl("jobs");
  EXPECT_EQ(jobs.status, 0) << jobs.out;
  EXPECT_TRUE(
      Contains(jobs.out, "/var/log/kolvane/jobs.log: 2 record(s): 1 waiting, 1 sent, 0 damaged"))
      << jobs.out;
  EXPECT_TRUE(Contains(jobs.out,
                       "\n#1 sent job=100 user=zoe printer=laser-1 pages=1 copies=1 "
                       "host=ws01 title=memo\n"
                       "#2 waiting job=101 user=alice printer=laser-1 pages=3 copies=1 "
                       "host=ws01 title=Relatório\n"
                       "(3 bytes after the last whole record"))
      << jobs.out;
  EXPECT_FALSE(Contains(jobs.out, "jobs.damaged")) << jobs.out;

  WriteFile("/var/log/kolvane/jobs.damaged", Record(5, "ACC\t99\tmax\n"));
  jobs = Ctl("jobs");
  EXPECT_TRUE(Contains(jobs.out,
                       "/var/log/kolvane/jobs.damaged: 1 record(s): 0 waiting, 0 sent, "
                       "1 damaged"))
      << jobs.out;
  EXPECT_TRUE(Contains(jobs.out, "#1 damaged (first byte 0x05) job=99 user=max\n")) << jobs.out;

  const Outcome json = Shell(std::string(KV_CTL_BIN) +
                             " jobs --json | jq -e \".jobs.records[1].state == \\\"waiting\\\" and "
                             ".jobs.records[1].fields[7] == \\\"Relatório\\\" and "
                             ".damaged.records[0].first_byte == 5\"");
  EXPECT_EQ(json.status, 0) << json.out;
}

// The real agent and a simulated accounting server in a sandbox, and
// kolvanectl beside them, as an administrator would run it.
TEST_F(KolvanectlTest, RealAgentHealthyThenUnhealthy) {
  AgentSandbox sandbox;
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  const std::string ctl = KV_CTL_BIN;
  const std::string script =
      "mkfifo /var/log/ready; " + std::string(KV_SIMSERVER_BIN) +
      " --ready --quiet --record /var/log/sim.record 7000 >/var/log/ready & sim=$!; "
      "read line </var/log/ready; " +
      KV_AGENT_BIN +
      "; "
      // Bounded: the agent detaches at once and writes its pid soon after.
      "i=0; while [ ! -s /run/kolvaneclient.pid ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); "
      "done; "
      "[ -s /run/kolvaneclient.pid ] || echo no pid file >/var/log/nopid; " +
      ctl +
      " status >/var/log/healthy.out 2>&1; echo $? >/var/log/healthy.rc; "
      "kill $sim; wait $sim; " +
      ctl +
      " status >/var/log/unreachable.out 2>&1; echo $? >/var/log/unreachable.rc; "
      "kill $(cat /run/kolvaneclient.pid) 2>/dev/null; "
      // Until the agent has gone, not only its port: a stopping agent closes
      // the port first and ends its exchanges before it exits.
      "i=0; while ! " +
      ctl +
      " status 2>&1 | grep -q 'NOT RUNNING' && [ $i -lt 100 ]; do "
      "sleep 0.1; i=$((i+1)); done; " +
      ctl +
      " status >/var/log/stopped.out 2>&1; echo $? >/var/log/stopped.rc; "
      "echo done >/var/log/done";
  sandbox.Start({"/bin/bash", "-c", script});
  ASSERT_TRUE(sandbox.WaitFor([&] { return FileExists(sandbox.dir() / "log/done"); }, 60000));
  sandbox.Stop();
  const std::string healthy = ReadFile(sandbox.dir() / "log/healthy.out");
  const std::string unreachable = ReadFile(sandbox.dir() / "log/unreachable.out");
  const std::string stopped = ReadFile(sandbox.dir() / "log/stopped.out");
  if (FileExists(sandbox.dir() / "log/nopid"))
    GTEST_SKIP() << "this kolvaneclient writes no pid file; kolvanectl said:\n" << healthy;
  EXPECT_EQ(ReadFile(sandbox.dir() / "log/healthy.rc"), "0\n") << healthy;
  EXPECT_TRUE(Contains(healthy, "agent:         running, pid ")) << healthy;
  EXPECT_TRUE(Contains(healthy, "reachable at 127.0.0.1:7000")) << healthy;
  EXPECT_EQ(ReadFile(sandbox.dir() / "log/unreachable.rc"), "1\n") << unreachable;
  EXPECT_TRUE(Contains(unreachable, "NOT REACHABLE at 127.0.0.1:7000: connect: Connection refused"))
      << unreachable;
  EXPECT_EQ(ReadFile(sandbox.dir() / "log/stopped.rc"), "2\n") << stopped;
  EXPECT_TRUE(Contains(stopped, "NOT RUNNING")) << stopped;
  std::cout << "--- kolvanectl status, healthy:\n"
            << healthy << "--- server down:\n"
            << unreachable << "--- agent stopped:\n"
            << stopped;
}

// A socket listening on all IPv4 addresses at `port` in this test's network,
// made as user `uid` (the thread's file-system uid names a new socket's
// owner), or -1.
int ListenAs(uid_t uid, int port) {
  const int previous = setfsuid(uid);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(previous);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every state in which no job can be accounted as it should is critical,
// with its reason, while the agent itself runs.
TEST_F(KolvanectlTest, CriticalWhenTheHookCannotReachTheAgent) {
  struct Case {
    const char* name;
    const char* extraConfig;
    int standInPort;  // where the agent's stand-in listens (0: nowhere)
    uid_t strangerUid;
    int strangerPort;  // where another process listens (0: nowhere)
    const char* reason;
    const char* jq;  // what the JSON form must say
  };
  const Case cases[] = {
      {"root left out of hook_users", "hook_users=lp\n", 7002, 0, 0,
       "hook_users leaves out root, the backend's user: every job is refused",
       ".configuration.root_allowed == false"},
      {"nobody on the hook port", "", 0, 0, 0, "nobody listens on the hook port 7002",
       ".hook_port.holder == \\\"nobody\\\""},
      {"the agent on another port than localport", "localport=7010\n", 7002, 0, 0,
       "nobody listens on the hook port 7010", ".hook_port.port == 7010"},
      {"another root process on the port", "", 0, 0, 7002,
       "the hook port 7002 is held by another process (uid 0)",
       ".hook_port.holder == \\\"other\\\" and .hook_port.uid == 0"},
      {"another user on the port", "", 0, 65534, 7002,
       "the hook port 7002 is held by another process (uid 65534)",
       ".hook_port.uid == 65534 and .hook_port.fds_compared"},
  };
  Listener server;
  for (const Case& c : cases) {
    WriteFile("/etc/opt/kolvane/client.conf",
              "server=127.0.0.1\nport=" + std::to_string(server.port()) + "\n" + c.extraConfig);
    AgentStandIn agent("/var/run/kolvaneclient.pid", c.standInPort);
    const int stranger = c.strangerPort == 0 ? -2 : ListenAs(c.strangerUid, c.strangerPort);
    ASSERT_NE(-1, stranger) << c.name;
    const Outcome status = Ctl("status");
    EXPECT_EQ(2, status.status) << c.name << "\n" << status.out;
    EXPECT_TRUE(Contains(status.out, std::string("status:        critical: ") + c.reason + "\n"))
        << c.name << "\n"
        << status.out;
    const Outcome json = Shell(std::string(KV_CTL_BIN) +
                               " status --json | jq -e \".exit_status == 2 and " + c.jq + "\"");
    EXPECT_EQ(0, json.status) << c.name << "\n" << json.out;
    if (stranger >= 0) close(stranger);
  }
}

// Damaged job records are critical until the administrator acknowledges
// them; then a warning, until more come or the file is another one.
TEST_F(KolvanectlTest, NewDamagedRecordsAreCriticalUntilAcknowledged) {
  Listener server;
  Configure(server.port());
  AgentStandIn agent("/var/run/kolvaneclient.pid");
  const char kDamaged[] = "/var/log/kolvane/jobs.damaged";
  const std::string kNew =
      "status:        critical: new damaged job records, not acknowledged (kolvanectl "
      "ack-damaged)";
  EXPECT_EQ(0, Ctl("status").status) << "no damaged file: nothing to acknowledge";

  WriteFile(kDamaged, Record(7, "ACC\t99\tmax\n"));
  Outcome status = Ctl("status");
  EXPECT_EQ(2, status.status) << status.out;
  EXPECT_TRUE(Contains(status.out, kNew)) << status.out;
  EXPECT_TRUE(Contains(status.out, "NEW since the last acknowledgement: 2049 byte(s)"))
      << status.out;

  EXPECT_EQ(0, Ctl("ack-damaged").status);
  struct stat ack;
  ASSERT_EQ(0, stat("/var/log/kolvane/jobs.damaged.ack", &ack));
  EXPECT_EQ(0640u, ack.st_mode & 07777);
  status = Ctl("status");
  EXPECT_EQ(1, status.status) << status.out;
  EXPECT_TRUE(Contains(status.out, "status:        warning: 1 damaged job record(s)\n"))
      << status.out;

  // One more record appended, as the agent appends.
  WriteFile(kDamaged, Record(7, "ACC\t99\tmax\n") + Record(8, "ACC\t100\tmax\n"));
  status = Ctl("status --json");
  EXPECT_EQ(2, status.status) << status.out;
  EXPECT_TRUE(Contains(status.out, "\"damaged_new_bytes\":2049")) << status.out;
  EXPECT_EQ(0, Ctl("ack-damaged").status);
  EXPECT_EQ(1, Ctl("status").status);

  // Moved away after handling, and damage again: a new file is new as a
  // whole, even when it is no larger than the one acknowledged.
  ASSERT_EQ(0, rename(kDamaged, "/var/log/kolvane/handled"));
  WriteFile(kDamaged, Record(9, "ACC\t101\tmax\n"));
  status = Ctl("status");
  EXPECT_EQ(2, status.status) << status.out;
  EXPECT_TRUE(Contains(status.out, kNew)) << status.out;
}

}  // namespace
