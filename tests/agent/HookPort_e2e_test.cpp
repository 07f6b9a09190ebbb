// The hook port against local users who are not the print system, end to
// end on the real kolvaneclient in the sandbox: who may speak to it, what a
// request may carry, how long one may take, and accept failures that pass.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HookTest.h"
#include "RequestFaults.h"

namespace {

using std::chrono::steady_clock;

const char kConfig[] = "server=127.0.0.1\nport=7000\n";
// An unprivileged user that is no print system's: nobody.
constexpr int kStranger = 65534;
const char kRefusals[] =
    ")\tConexões locais recusadas por não virem de um usuário do sistema de impressão "
    "(hook_users): ";

class HookPortTest : public HookTest {
 protected:
  // One request as a real other user: a shell in the sandbox's network,
  // dropped to `uid` by setpriv, speaks to the port. Its output is the reply.
  std::string AskAs(int uid, const std::string& request) {
    const std::string id = std::to_string(uid);
    const std::string command = "nsenter --net=" + sandbox.NetworkNamespace() +
                                " -- setpriv --reuid=" + id + " --regid=" + id +
                                " --clear-groups -- /bin/bash -c " +
                                "'exec 3<>/dev/tcp/127.0.0.1/7002; printf connected; printf \"" +
                                request + "\" >&3; timeout 20 cat <&3 2>/dev/null; exit 0'";
    FILE* shell = popen(command.c_str(), "r");
    if (shell == nullptr) return "<popen failed>";
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, shell)) > 0) out.append(chunk, n);
    pclose(shell);
    // Only the reply follows the mark on standard output: a refused
    // connection may end in a reset, which says no more than its empty reply.
    if (out.compare(0, 9, "connected") != 0) return "<cannot connect>" + out;
    return out.substr(9);
  }

  // Every generation of the events log, oldest first: running out of
  // descriptors may also make the log rotate, which is not under test here.
  std::string AllLogs() const {
    std::string text;
    for (int generation = 9; generation >= 0; --generation)
      text += ReadFile(sandbox.EventsLog(generation));
    return text;
  }
  // How the sandbox's processes that have ended ended.
  std::string Ended() const {
    std::string text;
    for (const AgentSandbox::Ended& one : sandbox.EndedProcesses())
      text += std::to_string(one.pid) + (one.signalled ? " signal " : " exit ") +
              std::to_string(one.code) + "\n";
    return text;
  }
};

// Another local user reaches the port but is closed on at once: no reply,
// nothing at the server, one summary in the events log with the count and
// the uid, however many times it tries within the minute. root is served.
TEST_F(HookPortTest, AnotherUserIsRefusedWithoutAReplyAndCounted) {
  StartAgent(kConfig);
  EXPECT_EQ("", AskAs(kStranger, "ACC\\tvictim\\tj1\\n"));
  EXPECT_EQ("", AskAs(kStranger, "DEL\\t1\\tvictim\\n"));
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n"));
  EXPECT_EQ(std::string::npos, sandbox.ServerRecord().find("victim")) << sandbox.ServerRecord();
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find(std::string(kRefusals) + "1; último uid: 65534.\n")) << log;
  EXPECT_EQ(1u, Count(log, kRefusals)) << "the second refusal waits for the minute: " << log;
}

// hook_users names the users let in: here only nobody, so root is refused;
// a name that is no user is reported at start-up and ignored.
TEST_F(HookPortTest, HookUsersChoosesWhoIsServed) {
  StartAgent(std::string(kConfig) + "hook_users=nobody,no-such-kv-user\n");
  EXPECT_EQ("0\t1\t\n", AskAs(kStranger, "ACC\\tnobody\\tj1\\n"));
  EXPECT_EQ("", Ask("ACC\troot\tj2\n"));
  EXPECT_EQ(std::string::npos, sandbox.ServerRecord().find("root")) << sandbox.ServerRecord();
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find(")\tO usuário \"no-such-kv-user\" de hook_users não existe neste computador "
                     "e foi ignorado.\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find(std::string(kRefusals) + "1; último uid: 0.\n")) << log;
}

// A key the agent does not know (the print system's backend reads the same
// file) is left alone and does not end the reading.
TEST_F(HookPortTest, KeysOfOthersInTheFileAreIgnored) {
  StartAgent(std::string(kConfig) + "hook_when_agent_down=refuse\nhook_users=nobody\n");
  EXPECT_EQ("", Ask("ACC\troot\n")) << "hook_users after the unknown key was read";
  EXPECT_EQ("0\t1\t\n", AskAs(kStranger, "ACC\\tnobody\\n"));
}

struct BadRequest {
  const char* bytes;
  size_t size;
  const char* logged;
};

const char kManyLines[] =
    ")\tFoi recebido um pedido local com mais de uma linha; a conexão foi encerrada sem "
    "resposta.\n";
const char kNul[] =
    ")\tFoi recebido um pedido local com um byte nulo; a conexão foi encerrada sem resposta.\n";

#define BYTES(text) text, sizeof text - 1
const BadRequest kBadRequests[] = {
    {BYTES("ACC\tuser\tj1\nACC\tvictim\tj2\n"), kManyLines},
    {BYTES("DEL\t1\tuser\nDEL\t2\tvictim\n"), kManyLines},
    {BYTES("ACC\tuser\tj1\nvictim"), kManyLines},
    {BYTES("ACC\tuser\0victim\tj1\n"), kNul},
    {BYTES("ACC\tuser\tj1\n\0"), kNul},
};
#undef BYTES

// A request is one line: a connection that carries more than one, or a NUL,
// is closed without a reply and logged, and nothing of it reaches the
// server (online) or the jobs file (offline).
TEST_F(HookPortTest, ARequestIsOneLineAndNothingElseRidesOnIt) {
  StartAgent(kConfig);
  for (const BadRequest& bad : kBadRequests) {
    const std::string bytes(bad.bytes, bad.size);
    SCOPED_TRACE(testing::PrintToString(bytes));
    const size_t before = Count(Log(), bad.logged);
    EXPECT_EQ("", Ask(bytes));
    // Logged as the receiver goes on, just after the connection closed.
    EXPECT_TRUE(sandbox.WaitFor([&] { return Count(Log(), bad.logged) == before + 1; })) << Log();
  }
  // Job 1: none of the above was accounted.
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\tj3\n"));
  const std::string record = sandbox.ServerRecord();
  EXPECT_EQ(std::string::npos, record.find("victim")) << record;
  EXPECT_EQ(std::string::npos, record.find("DEL")) << record;
  EXPECT_EQ(std::string::npos, record.find("j1")) << record;
}

TEST_F(HookPortTest, OfflineNothingOfABadRequestIsStored) {
  StartAgent(kConfig, {}, 0);  // no accounting server: jobs are kept offline
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:replaying offline jobs...\n"));
  for (const BadRequest& bad : kBadRequests) EXPECT_EQ("", Ask(std::string(bad.bytes, bad.size)));
  EXPECT_FALSE(FileExists(sandbox.LogFile("jobs.log")));
  EXPECT_EQ("0\t-1\t\n", Ask("ACC\tuser\tj3\n"));
  EXPECT_EQ(2049u, ReadFile(sandbox.LogFile("jobs.log")).size());
}

// A byte every second never lets a per-receive limit expire; the whole
// request has 5 s from its accept, so the hook after it waits about that.
TEST_F(HookPortTest, AHookThatTricklesIsCutOffFiveSecondsAfterItsAccept) {
  StartAgent(kConfig);
  const int trickler = sandbox.Connect(7002);
  ASSERT_GE(trickler, 0);
  const auto start = steady_clock::now();
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    for (int i = 0; i < 15 && !cut; ++i) {
      if (send(trickler, "x", 1, MSG_NOSIGNAL) != 1) break;
      struct pollfd wait = {trickler, POLLIN, 0};
      if (poll(&wait, 1, 1000) > 0) break;  // the agent closed on it
    }
  });
  const std::string reply = Ask("ACC\tuser\n");
  const auto waited = steady_clock::now() - start;
  cut = true;
  trickle.join();
  EXPECT_EQ("0\t1\t\n", reply);
  EXPECT_LT(waited, std::chrono::seconds(9));
  EXPECT_EQ("", ReadToEnd(trickler, 1000));
  EXPECT_TRUE(sandbox.WaitForText(sandbox.EventsLog(),
                                  "Função que provocou o problema:recv\nChamado de:Socket::Read\n"))
      << Log();
}

// Ten connections that say nothing share one limit's worth of waiting: each
// has 5 s from its own accept, and they were all accepted at once.
TEST_F(HookPortTest, IdleConnectionsHoldTheNextHookForOneLimitNotTen) {
  StartAgent(kConfig);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(sandbox.Connect(7002));
    ASSERT_GE(idle.back(), 0);
  }
  const auto start = steady_clock::now();
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n"));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(9));
  for (int fd : idle) close(fd);
}

// The agent runs out of descriptors while connections pile up: the listener
// reports it once, pauses while it lasts, and once they are closed the next
// hook gets its verdict.
TEST_F(HookPortTest, AFullDescriptorTableDoesNotEndTheListener) {
  StartAgent(kConfig);
  ASSERT_TRUE(sandbox.WaitFor([&] { return !sandbox.ServerRecord().empty(); }));
  // First an Error made and logged while descriptors are free: a request of
  // two lines. In the ASan+UBSan build the first check of an object's dynamic
  // type against a pointer's type reads the object's type information only
  // after probing that memory through a pipe; a check that passed is
  // remembered for the rest of the process. Without this, the first Error
  // ever made would be the full table's: its pipe fails too, and the check
  // reports the Error as not an Error and ends the agent.
  EXPECT_EQ("", Ask("ACC\tuser\tj1\nACC\tuser\tj2\n"));
  ASSERT_TRUE(sandbox.WaitFor([&] { return Count(Log(), kManyLines) == 1; })) << Log();
  ASSERT_TRUE(sandbox.WaitFor([&] { return sandbox.CountProcesses("kolvaneclient") == 1; }));
  const int agent = sandbox.ProcessId("kolvaneclient");
  ASSERT_GT(agent, 0);
  // Room for a few more descriptors than the agent has open now.
  int open = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(agent) + "/fd").c_str());
  ASSERT_NE(nullptr, fds);
  while (struct dirent* entry = readdir(fds))
    if (entry->d_name[0] != '.') ++open;
  closedir(fds);
  const struct rlimit low = {static_cast<rlim_t>(open + 3), static_cast<rlim_t>(open + 3)};
  ASSERT_EQ(0, prlimit(agent, RLIMIT_NOFILE, &low, nullptr)) << strerror(errno);

  std::vector<int> pile;
  for (int i = 0; i < 12; ++i) {
    pile.push_back(sandbox.Connect(7002));
    ASSERT_GE(pile.back(), 0) << "connection " << i << "; running: "
                              << sandbox.CountProcesses("kolvaneclient") << "\n"
                              << AllLogs() << Ended();
  }
  const char kFailure[] = "Função que provocou o problema:accept\nChamado de:M259\n";
  ASSERT_TRUE(sandbox.WaitFor([&] { return Count(AllLogs(), kFailure) > 0; })) << AllLogs();
  for (int fd : pile) close(fd);
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n")) << AllLogs() << Ended();
  EXPECT_EQ(1u, Count(AllLogs(), kFailure)) << "one report per burst: " << AllLogs();
}

// Twelve thousand unknown requests from root cost a few entries a minute,
// not one each: the log does not rotate, and the trace of the job before the
// burst is still there.
TEST_F(HookPortTest, ABurstOfUnknownRequestsDoesNotRotateTheLogAway) {
  StartAgent(kConfig);
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tbefore-the-burst\n"));
  const auto start = steady_clock::now();
  constexpr int kBurst = 12000;
  EXPECT_EQ(kBurst, AskMany(
                        sandbox, kBurst, 1, [](int) { return std::string("XYZ\tnot a command\n"); },
                        [](int, const std::string& reply) { return reply == "\n"; }));
  const long minutes =
      std::chrono::duration_cast<std::chrono::minutes>(steady_clock::now() - start).count();
  EXPECT_EQ("0\t2\t\n", Ask("ACC\tafter-the-burst\n")) << "still serving";
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find(":AppBase:request: ACC\tbefore-the-burst\n"))
      << "the job before the burst is in the generation still written";
  EXPECT_FALSE(FileExists(sandbox.EventsLog(1))) << "no rotation since the start";
  const size_t full =
      Count(log, ")\tFoi recebido um pedido local desconhecido; respondido com uma linha vazia.\n");
  EXPECT_GE(full, 1u);
  // A minute's share in full, and a summary with the next minute's share,
  // for every minute begun.
  EXPECT_LE(full, (minutes + 1) * RequestFaults::kFullPerInterval) << minutes << " minutes";
}

}  // namespace
