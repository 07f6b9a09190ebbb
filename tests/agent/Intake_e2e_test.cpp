// The printing hook's conversation with the real kolvaneclient, end to end:
// raw bytes on the agent's local port inside the sandbox, the simulated
// accounting server and a stand-in for the desktop notifier beside it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "HookTest.h"

namespace {

const char kConfig[] = "server=127.0.0.1\nport=7000\n";
const char kRefusal[] =
    "Status de impressão\tEsta impressão não será permitida pois não foi possível enviar "
    "contabilização.\tprinter-error\n";

// The hook's conversation as the print system holds it.
class IntakeTest : public HookTest {};

std::string HostName() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// A job request as the backend sends it for `user` on `host` (this one by
// default): ACC, job id, user, printer, pages, copies, host, title.
std::string JobOf(const std::string& user, const std::string& host = HostName()) {
  return "ACC\t7\t" + user + "\tlaser\t3\t1\t" + host + "\tdoc.pdf\n";
}

// Ends the sending side of `fd` and returns once the other side's kernel has
// taken that end (our FIN acknowledged: FIN_WAIT2), at most 5 s.
bool EndReachesThePeer(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) return false;
  for (int waited = 0; waited < 5000; ++waited) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (info.tcpi_state == TCP_FIN_WAIT2) return true;
    usleep(1000);  // a kernel state, not an event: looked at again each ms
  }
  return false;
}

TEST_F(IntakeTest, AnAccountedJobGetsTheServersVerdictAndItsMessageReachesTheDesktop) {
  StartAgent(kConfig, {"--message", "Ok", "--first-job-id", "57"});
  EXPECT_EQ("0\t57\tOk\n", Ask(JobOf("root")));
  EXPECT_NE(std::string::npos, sandbox.ServerRecord().find("ACC\t1\t7\troot\tlaser\t3\t1\t" +
                                                           HostName() + "\tdoc.pdf\t0\n"));
  EXPECT_TRUE(sandbox.WaitFor([&] { return !sandbox.NotifierRecord().empty(); }));
  EXPECT_EQ("Status de impressão\tOk\tprinter-error\n", sandbox.NotifierRecord());
}

// A message goes only to the desktop of the job's own user: a job printed on
// another host, or of a user this machine does not know, has no user here
// and shows nothing (a trace line says why). The notifier stand-in is root's,
// which may show every user's messages.
TEST_F(IntakeTest, TheServersMessageIsShownOnlyForAUserOfThisHost) {
  struct Case {
    const char* name;
    std::string request;
    const char* trace;  // nullptr: shown
  };
  const Case cases[] = {
      {"nobody here", JobOf("nobody"), nullptr},
      {"root on another host", JobOf("root", "elsewhere"), "job of another host"},
      {"an unknown user", JobOf("no-such-user"), "job of a user unknown here (no-such-user)"},
  };
  StartAgent(kConfig, {"--message", "Ok"});
  for (const Case& c : cases) {
    const size_t before = sandbox.NotifierRecord().size();
    EXPECT_EQ("0\t", Ask(c.request).substr(0, 2)) << c.name;
    if (c.trace == nullptr) {
      EXPECT_TRUE(sandbox.WaitFor([&] { return sandbox.NotifierRecord().size() > before; }))
          << c.name;
      EXPECT_EQ("Status de impressão\tOk\tprinter-error\n", sandbox.NotifierRecord().substr(before))
          << c.name;
    } else {
      // Nothing was sent before the hook's reply: nothing can come later.
      EXPECT_EQ(before, sandbox.NotifierRecord().size()) << c.name;
      EXPECT_NE(std::string::npos, Log().find(std::string(":NotifyUser:") + c.trace +
                                              ": its messages are not shown\n"))
          << c.name;
    }
  }
  EXPECT_EQ(std::string::npos, Log().find(")\t")) << "no error entry: " << Log();
}

// A title typed by a user reaches the events log escaped: the request's trace
// line and the warning about a remote job carry no byte a terminal obeys,
// and no invalid UTF-8.
TEST_F(IntakeTest, ATitleWithTerminalEscapesIsLoggedEscaped) {
  StartAgent(std::string(kConfig) + "account_remote=0\n");
  const std::string title = "\x1b]0;pwned\x07\x1b[2J\x1b[31m\xff\xc2\x9b";
  Ask("ACC\t5\talice\tlaser\t1\t1\tanother-host\t" + title + "\n");
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), "remote job being ignored"));
  const std::string log = ReadFile(sandbox.EventsLog());
  const std::string escaped = "\\x1b]0;pwned\\x07\\x1b[2J\\x1b[31m\\xff\\xc2\\x9b";
  EXPECT_NE(std::string::npos, log.find(":AppBase:request: ACC\t5\talice\tlaser\t1\t1\tanother-host\t" +
                                        escaped + "\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("WARNING: remote job being ignored: ACC\t5\t")) << log;
  EXPECT_EQ(2u, [&] {
    size_t count = 0;
    for (size_t at = log.find(escaped); at != std::string::npos; at = log.find(escaped, at + 1))
      ++count;
    return count;
  }()) << log;
  for (const char raw : {'\x1b', '\x07', '\xff', '\x9b'})
    EXPECT_EQ(std::string::npos, log.find(raw)) << static_cast<int>(raw) << "\n" << log;
}

TEST_F(IntakeTest, AnEmptyServerMessageEndsTheReplyInATabAndShowsNothing) {
  StartAgent(kConfig);
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n"));
  EXPECT_EQ("", sandbox.NotifierRecord());
}

TEST_F(IntakeTest, StatusThreeStoresTheJobOffline) {
  StartAgent(kConfig, {"--status", "ACC=3", "--message", "not now"});
  EXPECT_EQ("3\t-1\tnot now\n", Ask("ACC\tuser\tj1\n"));
  const std::string jobs = ReadFile(sandbox.LogFile("jobs.log"));
  ASSERT_EQ(2049u, jobs.size());
  EXPECT_EQ(std::string("\0ACC\tuser\tj1\n\0", 14), jobs.substr(0, 14));
  EXPECT_EQ("", sandbox.NotifierRecord()) << "a status 3 message is not shown";
}

TEST_F(IntakeTest, OfflineJobsAreStoredWithoutServerTraffic) {
  StartAgent(kConfig, {}, 0);  // no accounting server: the start-up registration fails
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:replaying offline jobs...\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("0\t-1\t\n", Ask("ACC\tuser\tj1\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "answered at once, no server wait";
  EXPECT_EQ(2049u, ReadFile(sandbox.LogFile("jobs.log")).size());
  EXPECT_EQ("", sandbox.NotifierRecord());
}

TEST_F(IntakeTest, RefusalByConfigurationShowsTheRefusalMessage) {
  StartAgent(std::string(kConfig) + "on_account_error_action=2\n", {"--status", "ACC=3"});
  EXPECT_EQ("2\t1\t\n", Ask(JobOf("root")));
  EXPECT_TRUE(sandbox.WaitFor([&] { return !sandbox.NotifierRecord().empty(); }));
  EXPECT_EQ(kRefusal, sandbox.NotifierRecord());
  EXPECT_FALSE(FileExists(sandbox.LogFile("jobs.log"))) << "a refused job is not stored";
}

// -1 at the hook means "stored offline" and nothing else: a server that
// answers -1 beside its verdict, or a status 3 refused by the
// configuration, gets the hook an answer it cannot take for a stored job.
struct MinusOneCase {
  const char* name;
  const char* config;
  std::vector<std::string> server;
  const char* reply;
  bool stored;
};

void PrintTo(const MinusOneCase& c, std::ostream* out) { *out << c.name; }

class IntakeMinusOneTest : public HookTest, public testing::WithParamInterface<MinusOneCase> {};

TEST_P(IntakeMinusOneTest, TheHookGetsMinusOneOnlyForAStoredJob) {
  const MinusOneCase& c = GetParam();
  StartAgent(std::string(kConfig) + c.config, c.server);
  EXPECT_EQ(c.reply, Ask("ACC\tuser\tj1\n"));
  EXPECT_EQ(c.stored, FileExists(sandbox.LogFile("jobs.log")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeMinusOneTest,
    testing::Values(
        MinusOneCase{"ServerRefusesWithMinusOne", "",
                     {"--status", "ACC=1", "--first-job-id", "-1", "--message", "Sem saldo"},
                     "1\t0\tSem saldo\n", false},
        MinusOneCase{"ServerAcceptsWithMinusOne", "", {"--first-job-id", "-1"}, "0\t0\t\n", false},
        MinusOneCase{"StatusThreeRefusedByTheConfiguration", "on_account_error_action=1\n",
                     {"--status", "ACC=3", "--first-job-id", "-1"}, "1\t0\t\n", false},
        MinusOneCase{"StatusThreeStored", "", {"--status", "ACC=3", "--first-job-id", "-1"},
                     "3\t-1\t\n", true}),
    [](const testing::TestParamInfo<MinusOneCase>& info) { return info.param.name; });

TEST_F(IntakeTest, RemoteJobsAreLeftOutWhenConfigured) {
  StartAgent(std::string(kConfig) + "account_remote=0\n");
  // Field 6 names the printing host: another host's job is left out.
  EXPECT_EQ("0\t0\t\n", Ask("ACC\t1\t2\t3\t4\t5\tother-host\t7\n"));
  EXPECT_NE(std::string::npos,
            Log().find(")\tWARNING: remote job being ignored: ACC\t1\t2\t3\t4\t5\tother-host\t7\n\n"))
      << Log();
  EXPECT_EQ(std::string::npos, sandbox.ServerRecord().find("other-host"));
  // Six fields: never remote.
  EXPECT_EQ("0\t1\t\n", Ask("ACC\t1\t2\t3\t4\t5\n"));
}

TEST_F(IntakeTest, DeletionsAreAnsweredAtOnceAndForwardedOnlyWhileOnline) {
  StartAgent(kConfig);
  EXPECT_EQ("\n", Ask("DEL\t57\tuser\n"));
  ASSERT_TRUE(sandbox.WaitFor([&] {
    return sandbox.ServerRecord().find("DEL\t57\tuser\n") != std::string::npos;
  }));
}

TEST_F(IntakeTest, DeletionsWhileOfflineAreAnsweredAndKeptForTheServer) {
  StartAgent(kConfig, {}, 0);
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:replaying offline jobs...\n"));
  EXPECT_EQ("\n", Ask("DEL\t57\tuser\n"));
  EXPECT_EQ("", sandbox.ServerRecord());
  const std::string jobs = ReadFile(sandbox.LogFile("jobs.log"));
  ASSERT_EQ(2049u, jobs.size());
  EXPECT_EQ("DEL\t57\tuser\n", jobs.substr(1, 12));
}

TEST_F(IntakeTest, ARequestInSeveralSegmentsIsAnsweredOnlyWhenComplete) {
  StartAgent(kConfig);
  const int fd = sandbox.Connect(7002);
  ASSERT_GE(fd, 0);
  Send(fd, "AC");
  Send(fd, "C\tus");
  struct pollfd wait = {fd, POLLIN, 0};
  EXPECT_EQ(0, poll(&wait, 1, 300)) << "no reply before the line feed";
  Send(fd, "er\tdoc\n");
  EXPECT_EQ("0\t1\t\n", ReadToEnd(fd));
  EXPECT_NE(std::string::npos, sandbox.ServerRecord().find("ACC\t1\tuser\tdoc\t0\n"));
}

TEST_F(IntakeTest, ASecondConnectionIsServedOnlyAfterTheFirst) {
  StartAgent(kConfig, {"--delay", "ACC@1=1500"});
  const int first = sandbox.Connect(7002);
  ASSERT_GE(first, 0);
  Send(first, "ACC\tfirst\n");
  ASSERT_TRUE(sandbox.WaitFor([&] {
    return sandbox.ServerRecord().find("ACC\t1\tfirst\t0\n") != std::string::npos;
  }));
  const int second = sandbox.Connect(7002);
  ASSERT_GE(second, 0);
  Send(second, "ACC\tsecond\n");
  EXPECT_EQ(std::string::npos, sandbox.ServerRecord().find("second"))
      << "the second waits behind the first";
  EXPECT_EQ("0\t1\t\n", ReadToEnd(first));
  EXPECT_EQ("0\t2\t\n", ReadToEnd(second));
}

// A hook that gave up while the receiver was busy with the hook before it
// (the backend reruns such a job) must not have its job charged: when its
// turn comes, its job is neither sent to the server nor stored, and the
// events log names it.
TEST_F(IntakeTest, AJobWhoseHookHasGoneIsNeitherSentNorStored) {
  StartAgent(kConfig);
  // Holds the receiver: its request is not in yet.
  const int first = sandbox.Connect(7002);
  ASSERT_GE(first, 0);
  const int gone = sandbox.Connect(7002);
  ASSERT_GE(gone, 0);
  Send(gone, "ACC\t77\talice\tlp0\t1\t1\tws01\tpaper.pdf\n");
  ASSERT_TRUE(EndReachesThePeer(gone));
  close(gone);
  Send(first, "ACC\tfirst\n");
  EXPECT_EQ("0\t1\t\n", ReadToEnd(first));
  ASSERT_TRUE(sandbox.WaitForText(
      sandbox.EventsLog(),
      ")\tTrabalho 77 (usuário alice, impressora lp0) descartado sem envio ao servidor: o hook "
      "de impressão já não esperava a resposta.\n"));
  EXPECT_EQ("0\t2\t\n", Ask("ACC\tthird\n")) << "the server took no job in between";
  EXPECT_EQ(std::string::npos, sandbox.ServerRecord().find("alice"));
  EXPECT_FALSE(FileExists(sandbox.LogFile("jobs.log"))) << "nothing was stored either";
}

TEST_F(IntakeTest, BrokenRequestsAreDroppedAndLoggedAndTheNextIsServed) {
  StartAgent(kConfig);
  // Closed before the line feed.
  int fd = sandbox.Connect(7002);
  ASSERT_GE(fd, 0);
  Send(fd, "ACC\tunfinished");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ("", ReadToEnd(fd));
  // Far larger than any hook request, without a line feed.
  fd = sandbox.Connect(7002);
  ASSERT_GE(fd, 0);
  const std::string huge(70 * 1024, 'x');
  send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
  EXPECT_EQ("", ReadToEnd(fd));
  // Neither ACC nor DEL: an empty line, not an echo.
  EXPECT_EQ("\n", Ask("acc\tlower case\n"));
  // The receiver is free again.
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find(")\tA conexão local foi encerrada antes de um pedido completo; nenhuma "
                     "resposta foi enviada.\n"));
  EXPECT_NE(std::string::npos,
            log.find(")\tFoi recebido um pedido local maior do que o permitido; a conexão foi "
                     "encerrada sem resposta.\n"));
  EXPECT_NE(std::string::npos,
            log.find(")\tFoi recebido um pedido local desconhecido; respondido com uma linha vazia.\n"));
}

TEST_F(IntakeTest, AHookThatStallsIsDroppedAfterTheReadLimit) {
  StartAgent(kConfig);
  const int stalled = sandbox.Connect(7002);
  ASSERT_GE(stalled, 0);
  Send(stalled, "ACC\tnever finished");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("0\t1\t\n", Ask("ACC\tuser\n"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(12));
  EXPECT_EQ("", ReadToEnd(stalled));
  EXPECT_NE(std::string::npos, Log().find("Função que provocou o problema:recv\nChamado de:Socket::Read\n"));
}

TEST(IntakeNotifierTest, WithoutANotifierTheHookIsAnsweredAndTheFailureLogged) {
  AgentSandbox sandbox;
  sandbox.WriteConfig(kConfig);
  // The accounting server only: nothing listens on the notifier's port.
  sandbox.Start({"/bin/sh", "-c",
                 std::string(KV_SIMSERVER_BIN) +
                     " --ready --quiet --message Ok --record /var/log/sim.record 7000 | "
                     "{ read ready; exec " + AgentSandbox::Agent()[0] + "; }"});
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":ConnectionStream:waiting connection\n"));
  const int fd = sandbox.Connect(7002);
  ASSERT_GE(fd, 0);
  Send(fd, JobOf("root"));
  EXPECT_EQ("0\t1\tOk\n", ReadToEnd(fd));
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_NE(std::string::npos,
            log.find(")\tUma função do programa retornou um resultado inesperado.\nFunção que "
                     "provocou o problema:connect\nChamado de:Socket::Open\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find(")\tNão foi possível conectar ao servidor informado.Verifique mensagens "
                     "anteriores neste log.\n"))
      << log;
}

// The hook port is the agent's or nobody's: a port held by another process
// ends the start itself, with the reason on standard error and in the
// events log, before anything is forked or registered.
TEST(IntakePortTest, ALocalPortHeldByAnotherProcessEndsTheStart) {
  AgentSandbox sandbox;
  sandbox.WriteConfig(kConfig);
  // Something else holds 7002 (kvsimserver again) before the agent starts;
  // the agent's exit status is kept where the test reads it.
  const AgentSandbox::Result result = sandbox.Run(
      {"/bin/sh", "-c",
       // The FIFO stays open here, so the holder's later output cannot end
       // it with SIGPIPE and free the port.
       "mkfifo /var/log/ready; exec 3<>/var/log/ready; " + std::string(KV_SIMSERVER_BIN) +
           " --ready --quiet --record /var/log/holder 7002 >&3 & holder=$!; "
           "read ready <&3; " + AgentSandbox::Agent()[0] +
           " 3>&-; echo $? > /var/log/status; kill $holder"});
  EXPECT_EQ("1\n", ReadFile(sandbox.dir() / "log/status"));
  EXPECT_NE(std::string::npos,
            result.err.find("Função que provocou o problema:bind\nChamado de:TCPServer::Open"))
      << result.err;
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_NE(std::string::npos,
            log.find("Função que provocou o problema:bind\nChamado de:TCPServer::Open\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("open child process")) << log;
  EXPECT_EQ(std::string::npos, log.find("attempt to register")) << log;
}

}  // namespace
