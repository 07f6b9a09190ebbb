// kolvaneclient end to end: the real program with its fixed paths, each run
// in its own sandbox (private /etc/opt/kolvane, /var/log, network and pids).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AgentSandbox.h"

namespace {

TEST(AgentStartTest, VersionIsPrintedWithoutDetachingOrReadingTheConfiguration) {
  AgentSandbox sandbox;  // no client.conf at all
  const AgentSandbox::Result result = sandbox.Run(AgentSandbox::Agent({"-v"}));
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Versão: 2.4.2.0\n", result.out);
  EXPECT_EQ("", result.err);
  // One process ended: nothing was forked.
  const std::vector<AgentSandbox::Ended> ended = sandbox.EndedProcesses();
  ASSERT_EQ(1u, ended.size());
  EXPECT_EQ(sandbox.StartedPid(), ended[0].pid);
  // The log was opened (rotated) first; the configuration was never read.
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_NE(std::string::npos, log.find(":main:starting app...\n")) << log;
  EXPECT_NE(std::string::npos, log.find(":AppBase:processing command line...\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("open configuration")) << log;
}

TEST(AgentStartTest, BadArgumentEndsBeforeDetachingWithTheMessageOnlyInTheLog) {
  AgentSandbox sandbox;
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  const AgentSandbox::Result result = sandbox.Run(AgentSandbox::Agent({"-v", "--help"}));
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out) << "no version after a rejected argument";
  EXPECT_EQ("", result.err) << "the terminal shows nothing";
  EXPECT_EQ(1u, sandbox.EndedProcesses().size());
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_NE(std::string::npos, log.find(")\tParâmetro inválido: --help\n")) << log;
  EXPECT_NE(std::string::npos, log.find(":AppBase:error: Parâmetro inválido: --help\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("open child process")) << log;
}

// A configuration the agent cannot start with ends the start itself: the
// process that was started exits 78 with the reason on standard error (a
// service manager's journal) and in the events log, and nothing was forked
// to run on.
TEST(AgentStartTest, AnUnusableConfigurationEndsTheStartWithTheReason) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file at all
    std::string reason;
  };
  const Case cases[] = {
      {"missing file", nullptr, "O arquivo de configuração deste aplicativo não pôde ser aberto."},
      {"no server key", "server = 127.0.0.1\nport=7000\n",
       "Não foi possível encontrar o nome ou endereço IP do servidor Kolvane no arquivo de "
       "configuração. Talve seja preciso re-instalar este aplicativo."},
  };
  for (const Case& c : cases) {
    AgentSandbox sandbox;
    if (c.config != nullptr) sandbox.WriteConfig(c.config);
    const AgentSandbox::Result result = sandbox.Run(AgentSandbox::Agent());
    EXPECT_EQ(78, result.status) << c.name;
    EXPECT_NE(std::string::npos, result.err.find(c.reason)) << c.name << ": " << result.err;
    const std::vector<AgentSandbox::Ended> ended = sandbox.EndedProcesses();
    ASSERT_EQ(1u, ended.size()) << c.name << ": only the started process";
    EXPECT_EQ(sandbox.StartedPid(), ended[0].pid) << c.name;
    const std::string log = ReadFile(sandbox.EventsLog());
    EXPECT_NE(std::string::npos, log.find("\t" + c.reason + "\n")) << c.name << ": " << log;
    EXPECT_EQ(std::string::npos, log.find("open child process")) << c.name;
  }
}

TEST(AgentStartTest, EachStartShiftsTheGenerations) {
  AgentSandbox sandbox;
  for (const char* marker : {"-first", "-second", "-third"}) sandbox.Run(AgentSandbox::Agent({marker}));
  EXPECT_NE(std::string::npos, ReadFile(sandbox.EventsLog(2)).find("inválido: -first\n"));
  EXPECT_NE(std::string::npos, ReadFile(sandbox.EventsLog(1)).find("inválido: -second\n"));
  EXPECT_NE(std::string::npos, ReadFile(sandbox.EventsLog(0)).find("inválido: -third\n"));
  EXPECT_FALSE(FileExists(sandbox.EventsLog(3)));
  EXPECT_FALSE(FileExists(sandbox.LogFile("events.log")));
}

TEST(AgentStartTest, MissingLogDirectoryFailsOnTheTerminalOnce) {
  AgentSandbox sandbox;
  // The sandbox makes /var/log/kolvane; this run removes it first.
  const AgentSandbox::Result result = sandbox.Run(
      {"/bin/sh", "-c", "rmdir /var/log/kolvane && exec " + AgentSandbox::Agent()[0] + " -v"});
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  size_t reports = 0;
  for (size_t at = result.err.find("Função que provocou o problema:file.open");
       at != std::string::npos; at = result.err.find("problema:file.open", at + 1))
    ++reports;
  // The failure is shown (as a trace line and as the entry that could not be
  // logged) and the process ends instead of retrying for ever.
  EXPECT_GE(reports, 1u) << result.err;
  EXPECT_LE(reports, 3u) << result.err;
  EXPECT_NE(std::string::npos, result.err.find(":main:starting app...\n")) << result.err;
}

std::string HostName() {
  char name[256] = {0};
  gethostname(name, 255);
  return name;
}

std::string StoredJob(int sent, const std::string& request) {
  std::string record(2049, '\0');
  record[0] = static_cast<char>(sent);
  record.replace(1, request.size(), request);
  return record;
}

TEST(AgentRunTest, DetachedAgentRegistersAtStartAndTracesIntoTheLog) {
  AgentSandbox sandbox;
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  sandbox.Start(AgentSandbox::AgentWithServer(7000));
  const std::string registration = "REG\t4\t" + HostName() + "\n";
  ASSERT_TRUE(sandbox.WaitFor([&] { return sandbox.ServerRecord() == registration; }))
      << sandbox.ServerRecord();
  ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:open listener...\n"));

  const std::string log = ReadFile(sandbox.EventsLog());
  for (const char* step : {"open child process...", "open configuration...",
                           "attempt to register..", "check offline jobs..", "open receiver...",
                           "open sender..."})
    EXPECT_NE(std::string::npos, log.find(std::string(":AppBase:") + step + "\n")) << step;
  EXPECT_NE(std::string::npos, log.find(":KolvaneServer:sending: " + registration));
  EXPECT_EQ(std::string::npos, log.find(")\t")) << "no error entry: " << log;
  struct stat status;
  ASSERT_EQ(0, stat(sandbox.EventsLog().c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 07777);
  EXPECT_FALSE(FileExists(sandbox.LogFile("jobs.log"))) << "no jobs file while online";

  const AgentSandbox::Result result = sandbox.Stop();
  EXPECT_EQ("", result.err);
}

TEST(AgentRunTest, LeftOverJobsAreReplayedAtStartInFileOrder) {
  AgentSandbox sandbox;
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  WriteFile(sandbox.LogFile("jobs.log"), StoredJob(0, "ACC\tj1\tuser\n") +
                                             StoredJob(1, "ACC\tdone\n") +
                                             StoredJob(0, "ACC\tj2\tuser\n"));
  sandbox.Start(AgentSandbox::AgentWithServer(7000));
  // No 60-second pause first: the replay starts at once.
  ASSERT_TRUE(sandbox.WaitFor([&] { return !FileExists(sandbox.LogFile("jobs.log")); }, 15000));
  EXPECT_EQ("REG\t4\t" + HostName() + "\nACC\t1\tj1\tuser\t1\nACC\t1\tj2\tuser\t1\n",
            sandbox.ServerRecord());
  sandbox.Stop();
}

TEST(AgentRunTest, ServerDownAtStartIsLoggedAndTheAgentKeepsRunning) {
  AgentSandbox sandbox;
  sandbox.WriteConfig("server=127.0.0.1\nport=7000\n");
  sandbox.Start(AgentSandbox::Agent());
  ASSERT_TRUE(sandbox.WaitForText(
      sandbox.EventsLog(),
      ")\tNão foi possível conectar ao servidor informado.Verifique mensagens anteriores neste "
      "log.\n"));
  // The failure is reported before the agent goes offline and starts its
  // replay run, so the run's trace may come a moment later.
  EXPECT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":AppBase:replaying offline jobs...\n"))
      << "the failure took the agent offline";
  const std::string log = ReadFile(sandbox.EventsLog());
  EXPECT_NE(std::string::npos, log.find("Função que provocou o problema:connect\nChamado de:"
                                        "Socket::Open\nCódigo de erro:111\n"))
      << log;
  // The starting process has exited 0 (a sanitizer build may take a moment
  // at its exit); the daemon runs on until the sandbox ends.
  ASSERT_TRUE(sandbox.WaitFor([&] { return !sandbox.EndedProcesses().empty(); }));
  sandbox.Stop();
  const std::vector<AgentSandbox::Ended> ended = sandbox.EndedProcesses();
  ASSERT_EQ(2u, ended.size()) << ReadFile(sandbox.dir() / "report");
  EXPECT_EQ(sandbox.StartedPid(), ended[0].pid);
  EXPECT_EQ(0, ended[0].code);
  EXPECT_TRUE(ended[1].signalled) << "the daemon was still running at the end";
}

}  // namespace
