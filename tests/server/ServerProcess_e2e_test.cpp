// kolvaneserver as a real process: clean stop, a kill -9 under load, and
// ten thousand kept connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Peer.h"
#include "ServerProcess.h"
#include "SqliteStorage.h"
#include "TempDir.h"

using namespace kvserver;

namespace {

// The id decides which job this is: the same id sent again is a repeat and must get its first
// charge id back.
std::string Job(const std::string& id, const std::string& user = "alice") {
  return "ACC\t1\t" + id + "\t" + user + "\tlp1\t2\t1\tws01\tdoc\t0\n";
}

TEST(ServerProcessTest, StopsCleanlyOnSigtermAndKeepsItsStateAcrossARestart) {
  TempDir dir;
  {
    ServerProcess server(dir.path(), "period = monthly\n");
    ASSERT_TRUE(server.Start());
    Peer agent(ServerProcess::kPort);
    EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n"));
    EXPECT_EQ("0\t2\n", agent.Ask("REG\t4\tws02\n"));
    EXPECT_EQ("0\t1\t\n", agent.Ask(Job("7")));
    EXPECT_EQ(0, server.Stop(SIGTERM));
    EXPECT_TRUE(agent.WaitClosed());
    std::string log = ReadFile(server.log());
    EXPECT_NE(std::string::npos, log.find(":Server:listening on 127.0.0.1:7003")) << log;
    EXPECT_NE(std::string::npos, log.find(":Server:stopped\n")) << log;
    struct stat st {};
    ASSERT_EQ(0, stat(server.log().c_str(), &st));
    // The mask leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(0640u, st.st_mode & 0777);
  }
  // The constructor rewrites server.conf, this time without the period, but leaves the database of
  // the first run in place.
  ServerProcess again(dir.path());
  ASSERT_TRUE(again.Start());
  Peer agent(ServerProcess::kPort);
  // ws02 is the first host to register in this run and still gets 2, so the number comes from the
  // database and not from a fresh count.
  EXPECT_EQ("0\t2\n", agent.Ask("REG\t4\tws02\n"));
  EXPECT_EQ("0\t1\t\n", agent.Ask(Job("7")));  // the same job, still known
  EXPECT_EQ("0\t2\t\n", agent.Ask(Job("8")));
  EXPECT_EQ(0, again.Stop(SIGINT));
}

TEST(ServerProcessTest, ABadConfigurationOrDatabaseStopsTheStartWithStatusOne) {
  TempDir dir;
  ServerProcess badKey(dir.path(), "colour = blue\n");
  EXPECT_FALSE(badKey.Start());
  // No signal is sent, so the 1 is the status the process chose itself.
  EXPECT_EQ(1, badKey.Stop(0));
  // This line lands after the constructor's own `database` line in the file, and the test relies
  // on it taking effect.
  ServerProcess badDatabase(dir.path(), "database = " + dir / "no/such/dir/a.db" + "\n");
  EXPECT_FALSE(badDatabase.Start());
  EXPECT_EQ(1, badDatabase.Stop(0));
  EXPECT_NE(std::string::npos, ReadFile(badDatabase.log()).find(":Server:cannot serve: "));
}

// Every job answered before a kill -9 is in the database: the answer left
// only after its commit. At most one more per connection (committed, then
// killed before its answer went out).
TEST(ServerProcessTest, EveryAnsweredJobSurvivesAKillUnderLoad) {
  TempDir dir;
  ServerProcess server(dir.path(), "rate = 1000000\nburst = 1000000\n");
  ASSERT_TRUE(server.Start());
  const int kAgents = 8;
  const int kAnswersBeforeKill = 400;
  std::mutex lock;
  std::condition_variable changed;
  int answers = 0;
  std::vector<std::map<std::string, long>> answered(kAgents);  // job id -> charge id
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    // `a` is captured by value because the loop goes on changing it while the threads run.
    agents.emplace_back([&, a] {
      Peer agent(ServerProcess::kPort);
      for (int n = 0;; ++n) {
        std::string id = std::to_string(a) + "-" + std::to_string(n);
        std::string reply = agent.Ask(Job(id, "user" + std::to_string(a)));
        // An empty reply is the only way out of the endless loop; it comes once the kill has cut
        // the connection.
        if (reply.empty()) return;
        // Skips the "0" and the tab, and atol stops at the next tab: "0\t17\t\n" gives 17. Each
        // thread writes only its own map, so the mutex is needed just for the shared counter.
        answered[a][id] = atol(reply.c_str() + 2);
        std::lock_guard<std::mutex> guard(lock);
        ++answers;
        changed.notify_all();
      }
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60),
                                 [&] { return answers >= kAnswersBeforeKill; }));
  }
  EXPECT_EQ(128 + SIGKILL, server.Stop(SIGKILL));
  // The maps may be read only after the joins, since an agent can still be recording its last
  // answer when the server dies.
  for (auto& agent : agents) agent.join();

  SqliteStorage store(server.database());
  std::map<long, Charge> rows;
  for (const Charge& c : store.Charges(0, INT64_MAX)) rows[c.id] = c;
  size_t total = 0;
  for (int a = 0; a < kAgents; ++a) {
    for (const auto& [job, charge] : answered[a]) {
      ++total;
      // The count comes first because `rows[charge]` would insert an empty row for a lost job and
      // distort the size checks below.
      ASSERT_EQ(1u, rows.count(charge)) << "answered job " << job << " lost";
      EXPECT_EQ(job, rows[charge].printJobId);
      EXPECT_EQ(0, rows[charge].status);
    }
  }
  EXPECT_GE(rows.size(), total);
  // An agent sends its next job only after the last answer, so each has at most one unanswered:
  // 412 answers allow 412 to 420 rows.
  EXPECT_LE(rows.size(), total + kAgents);
  RecordProperty("answers", static_cast<int>(total));
  RecordProperty("rows", static_cast<int>(rows.size()));
  printf("kill -9 under load: %zu answers, %zu rows\n", total, rows.size());
}

TEST(ServerProcessTest, TenThousandKeptConnectionsCostLittleMemory) {
  // Room for this side's ten thousand ends (the server has its own limit).
  struct rlimit limit {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // A process may raise its soft limit up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  ASSERT_GE(limit.rlim_cur, 10100u) << "this machine allows too few descriptors";
  TempDir dir;
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.Start());
  {
    // One request is served before the first measurement, so that memory taken once at first use
    // is not charged to the connections.
    Peer warm(ServerProcess::kPort);
    ASSERT_EQ("0\t1\n", warm.Ask("REG\t4\tws01\n"));
  }
  const long before = server.ResidentKiB();
  const int kConnections = 10000;
  const int kPerAddress = 250;  // under the default per-address bound
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    std::string from = "127.0.1." + std::to_string(1 + i / kPerAddress);
    peers.push_back(std::make_unique<Peer>(ServerProcess::kPort, from.c_str()));
    ASSERT_TRUE(peers.back()->connected()) << i;
  }
  // Every connection is used once, then kept idle.
  for (auto& peer : peers) ASSERT_TRUE(peer->Send("REG\t4\tws01\n"));
  // The replies are read only after every peer has sent, so the server has requests from all the
  // connections to deal with at once. All name the same host and so get the same number.
  for (int i = 0; i < kConnections; ++i) ASSERT_EQ("0\t1\n", peers[i]->ReadLine(30000)) << i;
  const long after = server.ResidentKiB();
  // VmRSS is in KiB, hence the 1024: a growth of 40000 KiB over 10000 connections is 4096 bytes
  // each.
  const double perConnection = (after - before) * 1024.0 / kConnections;
  printf("%d kept connections: resident %ld KiB -> %ld KiB, %.0f bytes each\n", kConnections,
         before, after, perConnection);
  RecordProperty("bytes_per_connection", static_cast<int>(perConnection));
  EXPECT_LE(perConnection, 16 * 1024);
  // Still serving, the kept ones and a new one.
  EXPECT_EQ("0\t1\t\n", peers.front()->Ask(Job("1")));
  // A repeat of the job just sent on another connection, so it gets the same charge id.
  EXPECT_EQ("0\t1\t\n", peers.back()->Ask(Job("1")));
  // None of the kept connections uses this address, so the per-address bound cannot turn it away.
  Peer fresh(ServerProcess::kPort, "127.0.2.1");
  EXPECT_EQ("0\t2\n", fresh.Ask("REG\t4\tws02\n"));
  peers.clear();
  EXPECT_EQ(0, server.Stop(SIGTERM));
}

}  // namespace
