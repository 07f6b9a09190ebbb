// The real agent (kolvaneclient) accounting against the real kolvaneserver,
// both in one sandbox, with the printing hook's requests as raw bytes on the
// agent's local port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Accountant.h"
#include "AgentSandbox.h"
#include "SqliteStorage.h"
#include "TempDir.h"

using namespace kvserver;

namespace {

std::string HostName() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

class AgentServerTest : public ::testing::Test {
 protected:
  AgentServerTest() {
    WriteFile(sandbox.dir() / "server.conf", "listen = 127.0.0.1\nport = 7003\ndatabase = " +
                                                 database + "\nlog = /var/log/server-events.log\n");
    sandbox.WriteConfig("server=127.0.0.1\nport=7003\n");
  }
  // The notifier's stand-in, then kolvaneserver, then the agent, each once
  // the one before says it listens.
  void Start() {
    const std::string script =
        std::string(KV_SIMSERVER_BIN) +
        " --ready --quiet --record /var/log/notifier.record 7001 | { read ready; " + KV_SERVER_BIN +
        " --ready -c " + sandbox.dir() / "server.conf" + " | { read ready; exec " + KV_AGENT_BIN +
        "; }; }";
    sandbox.Start({"/bin/sh", "-c", script});
    ASSERT_TRUE(sandbox.WaitForText(sandbox.EventsLog(), ":ConnectionStream:waiting connection\n"))
        << ReadFile(sandbox.dir() / "log/server-events.log");
  }
  // One hook request; the agent's reply up to its close.
  std::string Hook(const std::string& request) {
    int fd = sandbox.Connect(7002);
    if (fd < 0) return "<cannot connect>";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    struct pollfd p = {fd, POLLIN, 0};
    char chunk[1024];
    ssize_t got;
    while (poll(&p, 1, 20000) == 1 && (got = recv(fd, chunk, sizeof chunk, 0)) > 0) {
      reply.append(chunk, got);
    }
    close(fd);
    return reply;
  }
  std::string Job(const std::string& id, int pages, const std::string& title = "doc") {
    // root: a user of this machine, whose desktop may be told the server's
    // message (the agent tells only the job's own user, or root).
    return "ACC\t" + id + "\troot\tlp1\t" + std::to_string(pages) + "\t2\t" + host + "\t" + title +
           "\n";
  }

  AgentSandbox sandbox;
  const std::string database = sandbox.dir() / "accounting.db";
  const std::string host = HostName();
  SqliteStorage store{database};
};

TEST_F(AgentServerTest, LiveJobsGetTheServersVerdictAndADeletionReturnsTheCharge) {
  store.SetUserQuota("root", 10);
  Start();
  const std::string accepted = "Restam 4 de 10 páginas da sua cota neste período.";
  const std::string refused =
      "Impressão recusada: 6 páginas excedem a sua cota (restam 4 de 10 neste período).";
  EXPECT_EQ("0\t1\t" + accepted + "\n", Hook(Job("31", 3)));
  EXPECT_EQ("1\t2\t" + refused + "\n", Hook(Job("32", 3)));
  // Both messages reached the desktop.
  ASSERT_TRUE(sandbox.WaitFor([&] {
    std::string shown = sandbox.NotifierRecord();
    return shown.find(accepted) != std::string::npos && shown.find(refused) != std::string::npos;
  })) << sandbox.NotifierRecord();
  EXPECT_EQ(6, store.PagesUsed("root", 0));

  Hook("DEL\t31\troot\tlp1\t" + host + "\n");
  ASSERT_TRUE(sandbox.WaitFor([&] { return store.PagesUsed("root", 0) == 0; }));
  EXPECT_EQ("0\t3\tRestam 4 de 10 páginas da sua cota neste período.\n", Hook(Job("33", 3)));
  std::vector<Charge> charges = store.Charges(0, INT64_MAX);
  ASSERT_EQ(3u, charges.size());
  EXPECT_EQ(1, charges[0].workstation);  // the agent's registration
  EXPECT_TRUE(charges[0].withdrawn);
  EXPECT_FALSE(charges[0].offline);
  sandbox.Stop();
}

// The offline jobs file's record: a sent flag, then the request, in 2049 bytes.
std::string StoredJob(const std::string& request) {
  std::string record(2049, '\0');
  record.replace(1, request.size(), request);
  return record;
}

TEST_F(AgentServerTest, AReplayedJobIsChargedOnceAndOfflineJobsPastTheQuotaAreCharged) {
  store.SetUserQuota("root", 4);
  // A job the server charged live but whose answer the agent never got: the
  // agent kept it offline and replays it with the next one.
  ASSERT_EQ(1, store.RegisterWorkstation(host, 0));
  Accountant accountant(store, {});
  const std::string first = Job("41", 1);
  Request live = Request::Parse("ACC\t1\t" + first.substr(4, first.size() - 5) + "\t0");
  ASSERT_TRUE(live.valid);
  const int64_t firstCharge = accountant.Job(live, time(nullptr)).id;
  WriteFile(sandbox.LogFile("jobs.log"), StoredJob(first) + StoredJob(Job("42", 3, "big")));
  Start();
  ASSERT_TRUE(sandbox.WaitFor([&] { return !FileExists(sandbox.LogFile("jobs.log")); }, 15000));
  std::vector<Charge> charges = store.Charges(0, INT64_MAX);
  ASSERT_EQ(2u, charges.size());
  EXPECT_EQ(firstCharge, charges[0].id);
  EXPECT_EQ("42", charges[1].printJobId);
  EXPECT_TRUE(charges[1].offline);
  EXPECT_EQ(0, charges[1].status);
  EXPECT_EQ(2 + 6, store.PagesUsed("root", 0));  // past the quota of 4
  sandbox.Stop();
}

}  // namespace
