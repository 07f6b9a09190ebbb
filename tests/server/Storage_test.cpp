// The store's contract, run against every engine in StorageEngines.h.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "StorageEngines.h"
#include "TempDir.h"

using namespace kvserver;

namespace {

const int64_t kDay = 86400;
// This is 08:00 UTC, so kT0 + 60 stays on the same UTC date and each added kDay moves to the next
// date. The report test's day strings rely on it.
const int64_t kT0 = 1800000000;  // 2027-01-15, a Friday

// The other texts follow from `job`: "17" gets fingerprint "fp-17" and message "m17", so a test
// can name them directly. A nonzero status makes a refusal: `pages` keeps the size asked for while
// `charged` becomes 0. `amount` is stored as given, so the refusals below pass 0 themselves.
Charge MakeCharge(const std::string& job, const std::string& user, int64_t charged, int64_t time,
                  int64_t amount = 0, int status = 0) {
  Charge c;
  c.workstation = 1;
  c.printJobId = job;
  c.fingerprint = "fp-" + job;
  c.user = user;
  c.printer = "lp1";
  c.host = "ws01";
  c.title = "doc";
  c.pages = charged;
  c.copies = 1;
  c.charged = status == 0 ? charged : 0;
  c.amount = amount;
  c.status = status;
  c.message = "m" + job;
  c.time = time;
  return c;
}

// Runs each test once per engine, on a store in the test's own directory. `dir` is declared before
// `store`, so the store is destroyed first.
class StorageTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override { store = GetParam().open(dir.path()); }
  void Reopen() {
    // The old store has to go first: assignment alone would open the second one while the first
    // still lived.
    store.reset();
    store = GetParam().open(dir.path());
  }
  TempDir dir;
  std::unique_ptr<Storage> store;
};

TEST_P(StorageTest, RegistrationGivesOneStableIdPerHostName) {
  int64_t a = store->RegisterWorkstation("ws01", kT0);
  int64_t b = store->RegisterWorkstation("ws02", kT0);
  int64_t upper = store->RegisterWorkstation("WS01", kT0);
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, upper);  // names are taken as given
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a, store->RegisterWorkstation("ws01", kT0 + i));
  // Three names are registered so far, so the fourth may get at most id 4. The 50 repeats must not
  // use up ids, as inserts that end in a conflict do with a PostgreSQL sequence.
  EXPECT_LE(store->RegisterWorkstation("ws03", kT0), 4);  // no ids used up meanwhile
  Reopen();
  EXPECT_EQ(b, store->RegisterWorkstation("ws02", kT0 + 9));
}

TEST_P(StorageTest, FindChargeNeedsWorkstationJobAndFingerprintWithinTheWindow) {
  Charge stored = MakeCharge("17", "alice", 3, kT0);
  stored.id = store->InsertCharge(stored);
  // Each case that finds nothing changes one value of a matching one. The window's start is
  // inclusive: a charge made at kT0 is found with notBefore kT0 and no longer with kT0 + 1.
  struct Case {
    int64_t workstation;
    std::string job, fingerprint;
    int64_t notBefore;
    bool found;
  } cases[] = {
      {1, "17", "fp-17", kT0 - kDay, true},  {1, "17", "fp-17", kT0, true},
      {1, "17", "fp-17", kT0 + 1, false},    {2, "17", "fp-17", kT0 - kDay, false},
      {1, "18", "fp-17", kT0 - kDay, false}, {1, "17", "fp-xx", kT0 - kDay, false},
  };
  for (const auto& c : cases) {
    Charge found;
    EXPECT_EQ(c.found, store->FindCharge(c.workstation, c.job, c.fingerprint, c.notBefore, found))
        << c.workstation << " " << c.job << " " << c.fingerprint << " " << c.notBefore;
    if (c.found) {
      EXPECT_EQ(stored.id, found.id);
      EXPECT_EQ("m17", found.message);
      EXPECT_EQ(3, found.charged);
      EXPECT_EQ("doc", found.title);
    }
  }
  // The latest of two matching charges is the one found.
  Charge again = MakeCharge("17", "alice", 3, kT0 + 10);
  again.id = store->InsertCharge(again);
  Charge found;
  // Both charges lie in the window, so only the choice between them is tested.
  ASSERT_TRUE(store->FindCharge(1, "17", "fp-17", kT0, found));
  EXPECT_EQ(again.id, found.id);
}

TEST_P(StorageTest, PagesUsedCountsFromTheGivenTimeAndLeavesOutWithdrawnAndRefused) {
  store->InsertCharge(MakeCharge("1", "alice", 5, kT0 - kDay));
  store->InsertCharge(MakeCharge("2", "alice", 7, kT0));
  store->InsertCharge(MakeCharge("3", "alice", 11, kT0 + kDay));
  store->InsertCharge(MakeCharge("4", "alice", 13, kT0 + kDay, 0, 1));  // refused
  store->InsertCharge(MakeCharge("5", "bob", 100, kT0 + kDay));
  // From kT0 it is 7 + 11 = 18; the refusal adds nothing, as its `charged` is 0. A day earlier the
  // 5 come in too, making 23.
  EXPECT_EQ(18, store->PagesUsed("alice", kT0));
  EXPECT_EQ(23, store->PagesUsed("alice", kT0 - kDay));
  EXPECT_EQ(0, store->PagesUsed("carol", kT0));
  ASSERT_TRUE(store->WithdrawCharge("3", "alice", "lp1", "ws01"));
  EXPECT_EQ(7, store->PagesUsed("alice", kT0));

  store->SetMember("alice", "staff", true);
  store->SetMember("bob", "staff", true);
  // 7 pages of alice's and 100 of bob's. Membership counts as it stands when asked, not when the
  // job was charged: once bob leaves, his earlier pages leave the sum too.
  EXPECT_EQ(107, store->GroupPagesUsed("staff", kT0));
  store->SetMember("bob", "staff", false);
  EXPECT_EQ(7, store->GroupPagesUsed("staff", kT0));
}

TEST_P(StorageTest, ChargeTakesFromTheBalanceAndWithdrawalGivesBackOnce) {
  EXPECT_EQ(1000, store->Credit("alice", 1000));
  store->InsertCharge(MakeCharge("1", "alice", 4, kT0, 240));
  EXPECT_EQ(760, store->GetAccount("alice").balance);
  // A refusal has nothing to give back; the accepted charge is found.
  store->InsertCharge(MakeCharge("1", "alice", 4, kT0 + 1, 0, 1));
  // The refusal is the newer of this job's two rows, so a withdrawal that simply took the latest
  // row would not give back the 240.
  EXPECT_TRUE(store->WithdrawCharge("1", "alice", "lp1", "ws01"));
  EXPECT_EQ(1000, store->GetAccount("alice").balance);
  // A repeated deletion must find nothing; giving back twice would raise the balance to 1240.
  EXPECT_FALSE(store->WithdrawCharge("1", "alice", "lp1", "ws01"));
  EXPECT_EQ(1000, store->GetAccount("alice").balance);
  struct Case {
    std::string job, user, printer, host;
  } others[] = {{"2", "alice", "lp1", "ws01"},
                {"1", "bob", "lp1", "ws01"},
                {"1", "alice", "lp2", "ws01"},
                {"1", "alice", "lp1", "ws02"}};
  // A new charge that can be withdrawn, taking the balance to 760 again. Each of `others` differs
  // from it in exactly one of job, user, printer and host, so a field left out of the match would
  // show as a true result.
  store->InsertCharge(MakeCharge("1", "alice", 4, kT0 + 2, 240));
  for (const auto& c : others) {
    EXPECT_FALSE(store->WithdrawCharge(c.job, c.user, c.printer, c.host)) << c.job << c.user;
  }
  EXPECT_EQ(760, store->GetAccount("alice").balance);
}

TEST_P(StorageTest, RollbackKeepsNothingAndCommitSurvivesReopening) {
  store->Begin();
  store->InsertCharge(MakeCharge("1", "alice", 4, kT0));
  store->Credit("alice", 50);
  // The charge and the credit share one transaction, so neither may stay behind.
  store->Rollback();
  EXPECT_TRUE(store->Charges(0, kT0 * 2).empty());
  EXPECT_EQ(0, store->GetAccount("alice").balance);

  store->Begin();
  store->InsertCharge(MakeCharge("2", "alice", 4, kT0));
  store->Credit("alice", 50);
  store->Commit();
  store->Rollback();  // harmless with no transaction open
  Reopen();
  // Read through a newly opened store, so this is what was really kept. A balance of 100 would
  // mean that the rolled-back credit had survived.
  ASSERT_EQ(1u, store->Charges(0, kT0 * 2).size());
  EXPECT_EQ("2", store->Charges(0, kT0 * 2)[0].printJobId);
  EXPECT_EQ(50, store->GetAccount("alice").balance);
}

TEST_P(StorageTest, AdministrationSetsQuotasGroupsAndPrices) {
  Account unknown = store->GetAccount("nobody");
  // -1 stands for no quota, as distinct from a quota of 0. An unknown user gets these defaults,
  // not an error.
  EXPECT_EQ(-1, unknown.quota);
  EXPECT_EQ(0, unknown.balance);
  EXPECT_TRUE(unknown.groups.empty());
  EXPECT_EQ(0, store->GetPrice("lp9").perPage);

  store->SetUserQuota("alice", 100);
  // Setting a quota or a price again replaces the earlier value.
  store->SetUserQuota("alice", 120);
  store->SetGroupQuota("staff", 500);
  store->SetMember("alice", "staff", true);
  store->SetMember("alice", "lab", true);  // a group without quota
  store->SetMember("alice", "lab", true);  // twice is once
  store->SetPrice({"lp1", 10, 25});
  store->SetPrice({"lp1", 12, 30});
  store->Credit("bob", 5);

  Account alice = store->GetAccount("alice");
  EXPECT_EQ(120, alice.quota);
  ASSERT_EQ(2u, alice.groups.size());
  // Groups come ordered by name: lab is first although alice joined it last.
  EXPECT_EQ("lab", alice.groups[0].name);
  EXPECT_EQ(-1, alice.groups[0].quota);
  EXPECT_EQ("staff", alice.groups[1].name);
  EXPECT_EQ(500, alice.groups[1].quota);
  PrinterPrice price = store->GetPrice("lp1");
  EXPECT_EQ(12, price.perPage);
  EXPECT_EQ(30, price.perCopy);

  auto users = store->Users();
  // A credit alone is enough to list bob as a user, just as a member alone is enough to list the
  // group lab.
  ASSERT_EQ(2u, users.size());
  EXPECT_EQ("alice", users[0].user);
  EXPECT_EQ("bob", users[1].user);
  EXPECT_EQ(5, users[1].balance);
  auto groups = store->Groups();
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("lab", groups[0].name);
  EXPECT_EQ(std::vector<std::string>{"alice"}, groups[1].members);
  ASSERT_EQ(1u, store->Prices().size());
}

TEST_P(StorageTest, ReportSumsAcceptedChargesPerKeyAndUtcDay) {
  store->SetMember("alice", "staff", true);
  store->SetMember("bob", "staff", true);
  Charge a1 = MakeCharge("1", "alice", 2, kT0, 20);
  Charge a2 = MakeCharge("2", "alice", 3, kT0 + 60, 30);
  a2.printer = "lp2";
  Charge a3 = MakeCharge("3", "alice", 4, kT0 + kDay, 40);
  Charge b1 = MakeCharge("4", "bob", 5, kT0, 50);
  Charge refused = MakeCharge("5", "bob", 6, kT0, 0, 1);
  Charge late = MakeCharge("6", "bob", 7, kT0 + 3 * kDay, 70);
  for (auto* c : {&a1, &a2, &a3, &b1, &refused, &late}) store->InsertCharge(*c);
  // If it still counted, bob's first day would show 13 pages instead of 5.
  Charge withdrawn = MakeCharge("7", "bob", 8, kT0, 80);
  store->InsertCharge(withdrawn);
  store->WithdrawCharge("7", "bob", "lp1", "ws01");

  auto text = [](const std::vector<ReportRow>& rows) {
    std::string out;
    for (const auto& r : rows) {
      out += r.key + " " + r.day + " " + std::to_string(r.jobs) + " " + std::to_string(r.pages) +
             " " + std::to_string(r.amount) + "\n";
    }
    return out;
  };
  const int64_t to = kT0 + 2 * kDay;
  // Rows come ordered by key, then by day. alice's first day joins a1 and a2: 2 + 3 pages for 20 +
  // 30. `late` falls after `to` and is left out.
  EXPECT_EQ(
      "alice 2027-01-15 2 5 50\n"
      "alice 2027-01-16 1 4 40\n"
      "bob 2027-01-15 1 5 50\n",
      text(store->Report(ReportBy::kUser, kT0 - kDay, to)));
  // The first day adds up both members: 2 + 3 + 5 = 10 pages.
  EXPECT_EQ(
      "staff 2027-01-15 3 10 100\n"
      "staff 2027-01-16 1 4 40\n",
      text(store->Report(ReportBy::kGroup, kT0 - kDay, to)));
  // a2 went to lp2, which leaves a1 and b1 for lp1's first day: 2 + 5 pages.
  EXPECT_EQ(
      "lp1 2027-01-15 2 7 70\n"
      "lp1 2027-01-16 1 4 40\n"
      "lp2 2027-01-15 1 3 30\n",
      text(store->Report(ReportBy::kPrinter, kT0 - kDay, to)));
  EXPECT_EQ(7u, store->Charges(0, kT0 * 2).size());  // every row, refused and withdrawn too
}

// The engine's name ends each test's name, so it must be unique and hold only letters, digits and
// underscores, as GoogleTest requires. Listing the engines opens no store; SetUp does.
INSTANTIATE_TEST_SUITE_P(Engines, StorageTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return info.param.name; });

// The SQLite engine's own file: its schema version, its mode, its refusal of
// a newer schema and of a file it cannot open.
TEST(SqliteStorageTest, MigratesOnceAndRefusesANewerSchema) {
  TempDir dir;
  const std::string path = dir / "accounting.db";
  {
    SqliteStorage store(path);
    EXPECT_EQ(SqliteStorage::LatestVersion(), store.SchemaVersion());
  }
  {
    // The first store was closed at the end of its block, so this one meets a file whose schema is
    // already in place.
    SqliteStorage again(path);
    EXPECT_EQ(SqliteStorage::LatestVersion(), again.SchemaVersion());
  }
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  // Imitates a file left by a newer program: its version is one past the latest known here.
  std::string bump =
      "UPDATE schema_version SET version = " + std::to_string(SqliteStorage::LatestVersion() + 1);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_THROW(SqliteStorage store(path), StorageError);

  // SQLite creates a missing file but not missing directories, so this open fails.
  EXPECT_THROW(SqliteStorage store(dir / "missing/dir/accounting.db"), StorageError);
}

}  // namespace
