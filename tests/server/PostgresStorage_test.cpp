// What the PostgreSQL engine adds to the store's common behaviour: several
// server instances on one database, its schema versions, and a cluster that
// drops the session. Each test has its own private cluster.
#include "PostgresStorage.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "PgCluster.h"
#include "TestCharge.h"

namespace kvserver {
namespace {

class PostgresStorageTest : public testing::Test {
 protected:
  void SetUp() override { cluster_.CreateDatabase("accounts"); }
  std::string Conninfo() const { return cluster_.ConnectionString("accounts"); }
  std::string Query(const std::string& sql) { return cluster_.Query("accounts", sql); }

  PgCluster cluster_;
};

// PostgreSQL tells no one that a session began to wait for a lock: the test
// reads pg_locks until it shows, a short pause between reads, bounded.
bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

struct Job {
  std::string id;
  std::string user;
  int64_t pages;
};

// The server's decision for one job, as a round makes it: the same job
// seen before gets its charge back; past a user's or a group's quota the job
// is refused (kept with nothing charged); else it is charged.
int64_t Decide(Storage& store, const Job& job) {
  Charge earlier;
  if (store.FindCharge(1, job.id, "fp-" + job.id, 0, earlier)) return earlier.id;
  const Account account = store.GetAccount(job.user);
  bool room = account.quota < 0 || store.PagesUsed(job.user, 0) + job.pages <= account.quota;
  for (const Account::Group& group : account.groups)
    room =
        room && (group.quota < 0 || store.GroupPagesUsed(group.name, 0) + job.pages <= group.quota);
  return store.InsertCharge(TestCharge(job.id, job.user, "lobby", job.pages, 100, 0, room ? 0 : 1));
}

struct RaceCase {
  const char* name;
  Job first;   // decided by instance A, which gets there first
  Job second;  // decided by instance B meanwhile
  int64_t rows;
  int64_t pagesCharged;
};

// Instance A has begun its round and looked; instance B's round starts in
// between and must wait for A's commit rather than decide on what it saw
// before. With the decision made on stale data, the same job would be
// charged twice, or a quota spent twice over.
TEST_F(PostgresStorageTest, TwoInstancesNeverDecideOnStaleData) {
  const RaceCase cases[] = {
      {"the same job from two instances", {"7", "ann", 6}, {"7", "ann", 6}, 1, 6},
      {"one user's quota", {"7", "ann", 6}, {"8", "ann", 6}, 2, 6},
      {"one group's quota", {"7", "ann", 6}, {"8", "bob", 6}, 2, 6},
  };
  for (const RaceCase& race : cases) {
    SCOPED_TRACE(race.name);
    cluster_.Execute("postgres", "DROP DATABASE IF EXISTS accounts");
    cluster_.CreateDatabase("accounts");
    PostgresStorage a(Conninfo());
    PostgresStorage b(Conninfo());
    a.SetUserQuota("ann", 10);
    a.SetMember("ann", "lab", true);
    a.SetMember("bob", "lab", true);
    a.SetGroupQuota("lab", 10);

    a.Begin();
    const int64_t firstId = Decide(a, race.first);
    std::atomic<bool> done{false};
    int64_t secondId = 0;
    std::thread instanceB([&] {
      try {
        b.Begin();
        secondId = Decide(b, race.second);
        b.Commit();
      } catch (const StorageError& error) {
        ADD_FAILURE() << error.what();
        b.Rollback();
      }
      done = true;
    });
    // B is either blocked behind A's round, or (the fault) already done.
    EXPECT_TRUE(WaitUntil(
        [&] { return done || Query("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; }));
    EXPECT_FALSE(done) << "the second instance decided without waiting for the first";
    a.Commit();
    instanceB.join();

    EXPECT_EQ(std::to_string(race.rows), Query("SELECT count(*) FROM charges"));
    EXPECT_EQ(std::to_string(race.pagesCharged), Query("SELECT sum(charged) FROM charges"));
    if (race.rows == 1) {
      EXPECT_EQ(firstId, secondId) << "the repeat gets the first answer";
    }
  }
}

TEST_F(PostgresStorageTest, MigratesOnceAndKeepsData) {
  {
    PostgresStorage store(Conninfo());
    EXPECT_EQ(PostgresStorage::LatestVersion(), store.SchemaVersion());
    store.Credit("ann", 250);
  }
  PostgresStorage again(Conninfo());
  EXPECT_EQ(PostgresStorage::LatestVersion(), again.SchemaVersion());
  EXPECT_EQ(std::to_string(PostgresStorage::LatestVersion()),
            Query("SELECT count(*) FROM schema_version"));
  EXPECT_EQ(300, again.Credit("ann", 50));
}

TEST_F(PostgresStorageTest, RefusesASchemaNewerThanItKnows) {
  { PostgresStorage store(Conninfo()); }
  cluster_.Execute("accounts", "INSERT INTO schema_version VALUES (" +
                                   std::to_string(PostgresStorage::LatestVersion() + 1) + ")");
  EXPECT_THROW(PostgresStorage store(Conninfo()), StorageError);
}

TEST_F(PostgresStorageTest, ACallToAnUnreachableClusterThrows) {
  EXPECT_THROW(PostgresStorage store("host=/nonexistent dbname=accounts connect_timeout=2"),
               StorageError);
}

// The cluster ends the session (a restart, an administrator): the call that
// meets the dead connection fails, and the next round starts on a new one.
TEST_F(PostgresStorageTest, ANewRoundReconnectsAfterTheSessionEnded) {
  PostgresStorage store(Conninfo());
  store.Credit("ann", 100);
  const auto terminate = [&] {
    Query(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = 'accounts' AND pid <> pg_backend_pid()");
  };

  terminate();
  store.Begin();
  EXPECT_EQ(100, store.GetAccount("ann").balance);
  store.Commit();

  // Inside a round the lost work cannot be replayed: the call throws.
  store.Begin();
  terminate();
  EXPECT_THROW(store.Credit("ann", 1), StorageError);
  store.Rollback();
  EXPECT_EQ(101, store.Credit("ann", 1)) << "only the call after the failure ran";
}

// A round whose statement failed is not durable, even when the caller goes
// on to Commit instead of Rollback: PostgreSQL answers such a COMMIT with a
// rollback and no error.
TEST_F(PostgresStorageTest, ACommitAfterAFailedStatementThrows) {
  PostgresStorage store(Conninfo());
  store.Begin();
  store.Credit("ann", 5);
  cluster_.Execute("accounts", "DROP TABLE prices");
  EXPECT_THROW(store.GetPrice("lobby"), StorageError);
  EXPECT_THROW(store.Commit(), StorageError);
  EXPECT_EQ(0, store.GetAccount("ann").balance);
}

}  // namespace
}  // namespace kvserver
