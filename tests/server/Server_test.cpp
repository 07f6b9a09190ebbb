// The event loop in this process, spoken to over real sockets, byte for byte.
#include "Server.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "FailingStorage.h"
#include "Peer.h"
#include "ServerThread.h"
#include "SqliteStorage.h"
#include "TempDir.h"
#include "TestHooks.h"

using namespace kvserver;

namespace {

const std::string kJob = "ACC\t1\t42\talice\tlp1\t3\t2\tws01\tdoc\t0\n";

class ServerTest : public ::testing::Test {
 protected:
  void Start() { server = std::make_unique<ServerThread>(failing, settings); }
  int64_t Charged() { return reader.PagesUsed("alice", 0); }

  TempDir dir;
  // The server's store, touched by the test only before Start; the test
  // reads what the server wrote through a connection of its own, as the
  // store is used by one thread at a time.
  SqliteStorage store{dir / "accounting.db"};
  SqliteStorage reader{dir / "accounting.db"};
  FailingStorage failing{store};
  Server::Settings settings;
  std::unique_ptr<ServerThread> server;
};

TEST_F(ServerTest, AnswersRegistrationsAndJobsAndNothingElse) {
  Start();
  Peer agent(server->port());
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n"));
  EXPECT_EQ("0\t2\n", agent.Ask("REG\t4\tws02\n"));
  EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n"));
  EXPECT_EQ("0\t1\t\n", agent.Ask(kJob));
  // A deletion and an unregistration are not answered: the next bytes are
  // the next registration's answer.
  ASSERT_TRUE(agent.Send("DEL\t42\talice\tlp1\tws01\n"));
  ASSERT_TRUE(agent.Send("UNREG\t4\t1\n"));
  EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n"));
  EXPECT_EQ("", agent.pending());
  EXPECT_EQ(0, Charged());  // the deletion returned the job's pages
  // The same job again after its deletion: the print system restarted it.
  EXPECT_EQ("0\t2\t\n", agent.Ask(kJob));
  EXPECT_EQ(6, Charged());
}

TEST_F(ServerTest, AMessageInPiecesOrSeveralInOneSendAreReadAlike) {
  store.SetUserQuota("alice", 100);
  Start();
  Peer agent(server->port());
  const std::string expected = "0\t1\tRestam 94 de 100 páginas da sua cota neste período.\n";
  for (size_t split = 1; split < kJob.size(); ++split) {
    ASSERT_TRUE(agent.Send(kJob.substr(0, split)));
    ASSERT_EQ(expected, agent.Ask(kJob.substr(split))) << split;
  }
  ASSERT_TRUE(agent.Send("REG\t4\tws01\n" + kJob + "REG\t4\tws09\n"));
  EXPECT_EQ("0\t1\n", agent.ReadLine());
  EXPECT_EQ(expected, agent.ReadLine());
  EXPECT_EQ("0\t2\n", agent.ReadLine());
  EXPECT_EQ(6, Charged());
}

TEST_F(ServerTest, MalformedLinesAreAnsweredOrEndTheConnection) {
  Start();
  struct Case {
    std::string bytes;
    std::string reply;  // "" when the connection must end without one
  } cases[] = {
      {"REG\t4\t\n", "1\t0\n"},
      {"REG\n", "1\t0\n"},
      {"ACC\t1\t42\n", "2\t0\tPedido de contabilização inválido: wrong number of fields\n"},
      {"ACC\t1\t42\talice\tlp1\t-3\t2\tws01\tdoc\t0\n",
       "2\t0\tPedido de contabilização inválido: bad page count\n"},
      {"HELLO\n", ""},
      {"\n", ""},
      {"DEL\t42\n", ""},
      {"UNREG\tx\t1\n", ""},
      {std::string(Request::kMaxLine, 'A'), ""},
      {"ACC\t1\t" + std::string(Request::kMaxLine, 'x') + "\n", ""},
  };
  for (const auto& c : cases) {
    Peer agent(server->port());
    ASSERT_TRUE(agent.Send(c.bytes)) << c.bytes.substr(0, 40);
    if (c.reply.empty()) {
      EXPECT_TRUE(agent.WaitClosed()) << c.bytes.substr(0, 40);
    } else {
      EXPECT_EQ(c.reply, agent.ReadLine()) << c.bytes;
      // Still in step: the connection goes on serving.
      EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n")) << c.bytes;
    }
  }
  EXPECT_TRUE(reader.Charges(0, INT64_MAX).empty());
  // Answers due before a bad line still go out before the connection ends.
  Peer agent(server->port());
  ASSERT_TRUE(agent.Send("REG\t4\tws01\nHELLO\nREG\t4\tws02\n"));
  EXPECT_EQ("0\t1\n", agent.ReadLine());
  EXPECT_TRUE(agent.WaitClosed());
}

TEST_F(ServerTest, AStoreThatCannotCommitIsAnsweredNotAccounted) {
  Start();
  Peer agent(server->port());
  failing.failing = true;
  EXPECT_EQ("1\t0\n", agent.Ask("REG\t4\tws01\n"));
  EXPECT_EQ("3\t0\tO servidor não pôde contabilizar a impressão.\n", agent.Ask(kJob));
  // A malformed job is still malformed, whatever the store does.
  EXPECT_EQ(0, agent.Ask("ACC\tx\n").find("2\t0\t"));
  EXPECT_TRUE(reader.Charges(0, INT64_MAX).empty());
  failing.failing = false;
  EXPECT_EQ("0\t1\n", agent.Ask("REG\t4\tws01\n"));
  EXPECT_EQ("0\t1\t\n", agent.Ask(kJob));
  EXPECT_EQ(6, Charged());
}

TEST_F(ServerTest, AnswersLeaveOnlyAfterTheCommitThatServesTheWholeRound) {
  const int kAgents = 8;
  std::vector<std::unique_ptr<Peer>> agents;
  std::promise<void> inFirstRound, released;
  std::shared_future<void> release = released.get_future().share();
  bool first = true;
  failing.onBegin = [&] {
    if (!first) return;
    first = false;
    inFirstRound.set_value();
    release.wait();
  };
  // At each commit, how many of the agents whose jobs it holds (the first
  // agent in the first round, all others in the second) have an answer.
  std::vector<int> answeredAtCommit;
  std::mutex answeredLock;  // the answers that tell the test are on sockets
  failing.onCommit = [&] {
    std::lock_guard<std::mutex> guard(answeredLock);
    size_t round = answeredAtCommit.size();
    int answered = 0;
    for (size_t i = round == 0 ? 0 : 1; i < (round == 0 ? 1 : agents.size()); ++i) {
      int bytes = -1;
      ioctl(agents[i]->fd(), FIONREAD, &bytes);
      if (bytes != 0) ++answered;
    }
    answeredAtCommit.push_back(answered);
  };
  Start();
  for (int i = 0; i < kAgents; ++i) agents.push_back(std::make_unique<Peer>(server->port()));
  // The first agent's job holds the loop inside its round; the others' jobs
  // arrive meanwhile and make up the next round together.
  ASSERT_TRUE(agents[0]->Send(kJob));
  ASSERT_EQ(std::future_status::ready,
            inFirstRound.get_future().wait_for(std::chrono::seconds(10)));
  for (int i = 1; i < kAgents; ++i) {
    std::string job = kJob;
    job.replace(job.find("\t42\t"), 4, "\t" + std::to_string(100 + i) + "\t");
    ASSERT_TRUE(agents[i]->Send(job));
  }
  released.set_value();
  for (auto& agent : agents) EXPECT_EQ(0, agent->ReadLine().find("0\t"));
  EXPECT_EQ(2, failing.commits.load());
  std::lock_guard<std::mutex> guard(answeredLock);
  EXPECT_EQ((std::vector<int>{0, 0}), answeredAtCommit);
  EXPECT_EQ(6 * kAgents, Charged());
}

TEST_F(ServerTest, WhileTheStoreCommitsTheLoopGoesOnServingAndEndedConnectionsGetTheirAnswers) {
  // The first Begin holds a single agent's job, which the loop stores on its
  // own thread; the second holds two agents' jobs, handed to the store's
  // thread. Each waits for the test's word.
  std::promise<void> firstIn, secondIn, releaseFirst, releaseSecond;
  std::shared_future<void> goFirst = releaseFirst.get_future().share();
  std::shared_future<void> goSecond = releaseSecond.get_future().share();
  std::atomic<int> begins{0};
  failing.onBegin = [&] {
    const int n = ++begins;
    if (n == 1) {
      firstIn.set_value();
      goFirst.wait();
    } else if (n == 2) {
      secondIn.set_value();
      goSecond.wait();
    }
  };
  auto job = [](int id) {
    std::string text = kJob;
    return text.replace(text.find("\t42\t"), 4, "\t" + std::to_string(id) + "\t");
  };
  Start();
  Peer first(server->port()), second(server->port()), third(server->port());
  ASSERT_TRUE(first.Send(job(1)));
  ASSERT_EQ(std::future_status::ready, firstIn.get_future().wait_for(std::chrono::seconds(10)));
  // Both are in their sockets before the loop is free again: one batch.
  ASSERT_TRUE(second.Send(job(2)));
  ASSERT_TRUE(third.Send(job(3)));
  releaseFirst.set_value();
  EXPECT_EQ(0, first.ReadLine().find("0\t"));
  ASSERT_EQ(std::future_status::ready, secondIn.get_future().wait_for(std::chrono::seconds(10)));

  // The store's thread is held inside its transaction. The loop still
  // accepts, reads, and ends a connection that sent a line it cannot serve.
  Peer stranger(server->port());
  ASSERT_TRUE(stranger.Send("HELLO\n"));
  EXPECT_TRUE(stranger.WaitClosed());
  // A job whose sender then hangs up waits for the next batch, and its
  // connection stays until it is answered.
  Peer leaving(server->port());
  ASSERT_TRUE(leaving.Send(job(4)));
  ASSERT_EQ(0, shutdown(leaving.fd(), SHUT_WR));
  // Nothing of the held batch is answered before its commit.
  for (Peer* waiting : {&second, &third}) {
    int bytes = -1;
    ASSERT_EQ(0, ioctl(waiting->fd(), FIONREAD, &bytes));
    EXPECT_EQ(0, bytes);
  }
  releaseSecond.set_value();

  EXPECT_EQ(0, second.ReadLine().find("0\t"));
  EXPECT_EQ(0, third.ReadLine().find("0\t"));
  EXPECT_EQ(0, leaving.ReadLine().find("0\t"));
  EXPECT_TRUE(leaving.WaitClosed());
  EXPECT_EQ(3, failing.commits.load());
  EXPECT_EQ(4 * 6, Charged());
}

TEST_F(ServerTest, ConnectionsPerAddressAndInAllAreBounded) {
  settings.maxPerAddress = 2;
  settings.maxConnections = 3;
  Start();
  auto a = std::make_unique<Peer>(server->port());
  Peer b(server->port()), c(server->port());
  EXPECT_EQ("0\t1\n", a->Ask("REG\t4\tws01\n"));
  EXPECT_EQ("0\t1\n", b.Ask("REG\t4\tws01\n"));
  EXPECT_TRUE(c.WaitClosed());  // a third from 127.0.0.1
  Peer d(server->port(), "127.0.0.2"), e(server->port(), "127.0.0.2");
  ASSERT_TRUE(d.connected());
  EXPECT_EQ("0\t2\n", d.Ask("REG\t4\tws02\n"));
  EXPECT_TRUE(e.WaitClosed());  // a fourth in all
  // A connection that ends makes room for another: once the server has
  // closed it (the end seen here), its place is free.
  ASSERT_TRUE(a->Send("HELLO\n"));
  ASSERT_TRUE(a->WaitClosed());
  a = std::make_unique<Peer>(server->port());
  EXPECT_EQ("0\t1\n", a->Ask("REG\t4\tws01\n"));
}

TEST_F(ServerTest, AHalfSentLineHasATimeLimitAndAnIdleConnectionHasNone) {
  settings.lineTimeoutMs = 300;
  Start();
  Peer idle(server->port());
  EXPECT_EQ("0\t1\n", idle.Ask("REG\t4\tws01\n"));
  Peer slow(server->port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Send("REG\t4\tws"));
  EXPECT_TRUE(slow.WaitClosed(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(testhooks::WaitForTraceLineEndingWith(
      ":Server:connection from 127.0.0.1 closed: a line unfinished for 300 ms", 5000));
  // The idle connection, quiet for longer than that, still serves.
  EXPECT_EQ("0\t1\n", idle.Ask("REG\t4\tws01\n"));
}

TEST_F(ServerTest, AConnectionSendingFasterThanItsRateIsClosed) {
  settings.burst = 3;
  settings.rate = 1;
  Start();
  Peer agent(server->port());
  ASSERT_TRUE(agent.Send("REG\t4\tws01\nREG\t4\tws01\nREG\t4\tws01\nREG\t4\tws01\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("0\t1\n", agent.ReadLine());
  EXPECT_TRUE(agent.WaitClosed());
  Peer next(server->port());  // others are not held to its account
  EXPECT_EQ("0\t1\n", next.Ask("REG\t4\tws01\n"));
}

}  // namespace
