// kolvaneadm: its parsers and output formats as tables, and the real program
// run as a process against a real SQLite file and a real PostgreSQL
// database, checked through its output and through the store itself.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <memory>
#include <sstream>

#include "AdmCommand.h"
#include "PgCluster.h"
#include "StorageFactory.h"
#include "Subprocess.h"
#include "Table.h"
#include "TempDir.h"
#include "TestCharge.h"

using kvadm::AdmCommand;
using kvadm::Table;

namespace {

TEST(AdmParse, MoneyQuotaAndDay) {
  // Amounts become hundredths: "-3.5" gives -350. At most two decimals are taken, a point needs
  // digits on both sides, and the largest amount is exactly 10000000000, so one hundredth more is
  // refused.
  const struct {
    const char* text;
    bool ok;
    int64_t minor;
  } money[] = {
      {"12", true, 1200},
      {"-3.5", true, -350},
      {"0.05", true, 5},
      {"0.5", true, 50},
      {"10000000000", true, 1000000000000},
      {"1.234", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {".5", false, 0},
      {"5.", false, 0},
      {"1e3", false, 0},
      {"+1", false, 0},
      {"10000000000.01", false, 0},
      {"999999999999", false, 0},
      {"1,50", false, 0},
  };
  for (const auto& c : money) {
    int64_t minor = 0;
    EXPECT_EQ(c.ok, AdmCommand::ParseMoney(c.text, minor)) << c.text;
    // The output value is compared only after success; nothing is expected of it when parsing
    // fails.
    if (c.ok) {
      EXPECT_EQ(c.minor, minor) << c.text;
    }
  }
  // "none" is stored as -1, yet a typed "-1" is refused, so no limit can be asked for only by its
  // word. The last entry does not fit in 64 bits and must fail instead of wrapping round.
  const struct {
    const char* text;
    bool ok;
    int64_t pages;
  } quotas[] = {{"0", true, 0},
                {"none", true, -1},
                {"1000000000", true, 1000000000},
                {"1000000001", false, 0},
                {"-1", false, 0},
                {"12a", false, 0},
                {"", false, 0},
                {"99999999999999999999", false, 0}};
  for (const auto& c : quotas) {
    int64_t pages = 0;
    EXPECT_EQ(c.ok, AdmCommand::ParseQuota(c.text, pages)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.pages, pages) << c.text;
    }
  }
  // A day is turned into its first second in UTC. The form is fixed at four, two and two digits,
  // and the date must exist: 29 February passes for 2024 but not for 2023.
  const struct {
    const char* text;
    bool ok;
    int64_t start;
  } days[] = {{"2023-11-14", true, 1699920000}, {"2024-02-29", true, 1709164800},
              {"2023-02-29", false, 0},         {"2023-13-01", false, 0},
              {"2023-00-10", false, 0},         {"2023-1-01", false, 0},
              {"2023-11-14x", false, 0},        {"", false, 0}};
  for (const auto& c : days) {
    int64_t start = 0;
    EXPECT_EQ(c.ok, AdmCommand::ParseDay(c.text, start)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.start, start) << c.text;
    }
  }
}

// Names reach the report from print jobs: whatever bytes they hold, the CSV
// keeps them in one field and the JSON stays valid UTF-8.
TEST(AdmTable, EscapesEveryNameForItsFormat) {
  // CSV quotes a field holding a comma, a quote or a line break, and passes invalid bytes through.
  // JSON puts U+FFFD in place of each invalid byte: the overlong C0 AF gives two, the surrogate ED
  // A0 80 three. A leading =, +, -, @, tab or carriage return gets an apostrophe in CSV, inside
  // the quotes if there are any; further in, as in "a=b", the character is harmless.
  const struct {
    std::string name;
    std::string csv;
    std::string json;
  } cases[] = {
      {"ann", "ann", "\"ann\""},
      {"Jos\xC3\xA9", "Jos\xC3\xA9", "\"Jos\xC3\xA9\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\\nlines\""},
      {"back\\slash\t", "back\\slash\t", "\"back\\\\slash\\t\""},
      {"bad\xFFz", "bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"cut\xC3", "cut\xC3", "\"cut\xEF\xBF\xBD\""},
      {"over\xC0\xAF", "over\xC0\xAF", "\"over\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surr\xED\xA0\x80", "surr\xED\xA0\x80", "\"surr\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // What a spreadsheet would run is kept as text there; JSON has no such reader.
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "\"=HYPERLINK(\\\"x\\\")\""},
      {"+1+cmd", "'+1+cmd", "\"+1+cmd\""},
      {"-2", "'-2", "\"-2\""},
      {"@SUM(A1)", "'@SUM(A1)", "\"@SUM(A1)\""},
      {"\tx", "'\tx", "\"\\tx\""},
      {"\r=1", "\"'\r=1\"", "\"\\r=1\""},
      {"a=b", "a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    Table table({"user", "pages"});
    table.Add({Table::Text(c.name), Table::Number("7")});
    std::ostringstream csv;
    std::ostringstream json;
    table.Write(Table::Format::kCsv, csv);
    table.Write(Table::Format::kJson, json);
    EXPECT_EQ("user,pages\n" + c.csv + ",7\n", csv.str());
    EXPECT_EQ("[\n {\"user\": " + c.json + ", \"pages\": 7}\n]\n", json.str());
  }
  // A number, ours, is never taken for a formula: a balance may be negative.
  Table balances({"user", "balance"});
  // As Text this value would come out as '-3.50 because of its leading minus; Number writes it
  // unchanged.
  balances.Add({Table::Text("ann"), Table::Number("-3.50")});
  std::ostringstream negative;
  balances.Write(Table::Format::kCsv, negative);
  EXPECT_EQ("user,balance\nann,-3.50\n", negative.str());
  // Without rows the JSON is still a complete array, so a reader needs no special case.
  Table empty({"user"});
  std::ostringstream json;
  empty.Write(Table::Format::kJson, json);
  EXPECT_EQ("[]\n", json.str());
}

// The database is given as a function, not a string, because it depends on the temporary directory
// that each test's fixture creates.
struct Engine {
  const char* name;
  std::string (*database)(const TempDir& dir);
};

// Both functions return the text that goes after --database. StorageFactory::Open accepts the same
// text, which lets a test look into the store directly.
std::string SqliteFile(const TempDir& dir) { return dir / "accounting.db"; }
std::string PostgresDatabase(const TempDir& dir) { return PgCluster::SharedDatabase(dir.path()); }

class AdmTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { database_ = GetParam().database(dir_); }

  // Each call is a process of its own, so one command's effect reaches the next only through the
  // database.
  Subprocess::Result Adm(std::vector<std::string> words) {
    words.insert(words.begin(), {KV_ADM_BIN, "--database", database_});
    return Subprocess::Run(words);
  }
  // Runs a command that must succeed; its standard output.
  std::string Ok(const std::vector<std::string>& words) {
    const Subprocess::Result result = Adm(words);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string, so a failure is recorded here and the test goes on.
    EXPECT_EQ(0, result.status) << result.err;
    return result.out;
  }
  // Leaves one user of each kind: ann with a quota, credit and two groups, bob known through his
  // group and in debt, carol with nothing set. Users named by a quota or a group need no "user
  // add" first, and a price without a second amount has a per-copy price of zero.
  void SetUpAccounts() {
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"user", "quota", "ann", "100"},
                                               {"user", "add", "carol"},
                                               {"group", "add", "staff", "ann", "bob"},
                                               {"group", "add", "print", "ann"},
                                               {"group", "quota", "staff", "500"},
                                               {"price", "lobby", "0.10", "0.02"},
                                               {"price", "lab", "0"},
                                               {"credit", "bob", "-1"}})
      Ok(words);
    // A credit prints the user and the new balance, not the amount added.
    EXPECT_EQ("ann,12.50\n", Ok({"credit", "ann", "12.5"}));
  }

  TempDir dir_;
  std::string database_;
};

// Rows and the groups within a row come out in name order, not in the order of entry: ann joined
// staff first but shows "print staff". A missing quota is an empty CSV field and a JSON null,
// which keeps it distinct from a quota of 0.
TEST_P(AdmTest, SetsUpAccountsAndListsThem) {
  SetUpAccounts();
  EXPECT_EQ(
      "user,quota,balance,groups\nann,100,12.50,print staff\nbob,,-1.00,staff\ncarol,,0.00,\n",
      Ok({"list", "users"}));
  EXPECT_EQ("group,quota,members\nprint,,ann\nstaff,500,ann bob\n", Ok({"list", "groups"}));
  EXPECT_EQ("printer,per_page,per_copy\nlab,0.00,0.00\nlobby,0.10,0.02\n", Ok({"list", "prices"}));
  EXPECT_EQ(
      "[\n {\"user\": \"ann\", \"quota\": 100, \"balance\": 12.50, \"groups\": \"print staff\"},\n"
      " {\"user\": \"bob\", \"quota\": null, \"balance\": -1.00, \"groups\": \"staff\"},\n"
      " {\"user\": \"carol\", \"quota\": null, \"balance\": 0.00, \"groups\": \"\"}\n]\n",
      Ok({"list", "users", "--format", "json"}));

  // What the server will read.
  std::unique_ptr<kvserver::Storage> store = kvserver::StorageFactory::Open(database_);
  const kvserver::Account ann = store->GetAccount("ann");
  EXPECT_EQ(100, ann.quota);
  EXPECT_EQ(1250, ann.balance);
  EXPECT_EQ(10, store->GetPrice("lobby").perPage);
  EXPECT_EQ(2, store->GetPrice("lobby").perCopy);

  // Clearing the quota leaves ann's balance and groups alone, and bob stays listed with his debt
  // after leaving his last group.
  Ok({"user", "quota", "ann", "none"});
  Ok({"group", "remove", "staff", "bob"});
  Ok({"user", "add", "ann"});  // listing again keeps what is set
  EXPECT_EQ("user,quota,balance,groups\nann,,12.50,print staff\nbob,,-1.00,\ncarol,,0.00,\n",
            Ok({"list", "users"}));
}

// Refused and withdrawn charges must not show up. A job counts for every group of its user, so
// ann's appear under both print and staff; on the 15th staff has her 4 pages and bob's 5, making 2
// jobs and 9 pages. Both --from and --to include the day they name.
TEST_P(AdmTest, ReportsPerUserGroupPrinterAndUtcDay) {
  SetUpAccounts();
  {
    const int64_t t0 = 1700000000;  // 2023-11-14 22:13 UTC; two hours later is the next day
    // The store is held only within this block, so it is closed before the program opens the same
    // database.
    std::unique_ptr<kvserver::Storage> store = kvserver::StorageFactory::Open(database_);
    store->InsertCharge(TestCharge("1", "ann", "lobby", 6, t0, 60));
    store->InsertCharge(TestCharge("2", "ann", "lab", 4, t0 + 7200));
    store->InsertCharge(TestCharge("3", "bob", "lobby", 5, t0 + 7200, 50));
    store->InsertCharge(TestCharge("4", "bob", "lobby", 9, t0, 90, 1));  // refused
    store->InsertCharge(TestCharge("5", "ann", "lab", 10, t0));
    ASSERT_TRUE(store->WithdrawCharge("5", "ann", "lab", "ws1"));
  }
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"report", "user"},
       "user,day,jobs,pages,amount\nann,2023-11-14,1,6,0.60\nann,2023-11-15,1,4,0.00\n"
       "bob,2023-11-15,1,5,0.50\n"},
      {{"report", "group"},
       "group,day,jobs,pages,amount\nprint,2023-11-14,1,6,0.60\nprint,2023-11-15,1,4,0.00\n"
       "staff,2023-11-14,1,6,0.60\nstaff,2023-11-15,2,9,0.50\n"},
      {{"report", "printer", "--from", "2023-11-15"},
       "printer,day,jobs,pages,amount\nlab,2023-11-15,1,4,0.00\nlobby,2023-11-15,1,5,0.50\n"},
      {{"report", "printer", "--to", "2023-11-14", "--format", "json"},
       "[\n {\"printer\": \"lobby\", \"day\": \"2023-11-14\", \"jobs\": 1, \"pages\": 6,"
       " \"amount\": 0.60}\n]\n"},
      {{"report", "user", "--from", "2023-11-16"}, "user,day,jobs,pages,amount\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Ok(c.words)) << c.words[1];
}

// A command that cannot be run says why, exits 2, and changes nothing.
TEST_P(AdmTest, RefusesABadCommandAndChangesNothing) {
  SetUpAccounts();
  const std::string before =
      Ok({"list", "users"}) + Ok({"list", "groups"}) + Ok({"list", "prices"});
  // Several entries are valid up to their last word, such as a good page price followed by "x".
  // They show that all words are checked before anything is written.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"credit", "ann", "1.234"},
      {"credit", "ann"},
      {"price", "lobby", "-0.10"},
      {"price", "lobby", "0.10", "x"},
      {"user", "quota", "ann", "-5"},
      {"user", "add"},
      {"group", "add", "staff"},
      {"group", "import", "staff", "no-such-group-here"},
      {"group", "rename", "staff", "x"},
      {"list", "everything"},
      {"list", "users", "--format", "xml"},
      {"report", "user", "--from", "2023-02-30"},
      {"report", "user", "--to"},
      {"report", "day"},
  };
  for (const std::vector<std::string>& words : bad) {
    const Subprocess::Result result = Adm(words);
    EXPECT_EQ(2, result.status) << (words.empty() ? "" : words[0]);
    EXPECT_NE(std::string::npos, result.err.find("usage")) << result.err;
  }
  // Comparing the three listings as a whole also catches a stray user, group or price that a
  // half-run command would have left behind.
  EXPECT_EQ(before, Ok({"list", "users"}) + Ok({"list", "groups"}) + Ok({"list", "prices"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, AdmTest,
                         testing::Values(Engine{"sqlite", SqliteFile},
                                         Engine{"postgresql", PostgresDatabase}),
                         [](const testing::TestParamInfo<Engine>& info) {
                           // GoogleTest allows only letters, digits and underscores in this
                           // suffix, so an engine's name must keep to them.
                           return info.param.name;
                         });

// The command itself is well formed, which separates status 1, a store that fails, from status 2,
// a command that is wrong. libpq reads a host starting with a slash as a socket directory, so no
// server is contacted over the network.
TEST(AdmStore, AStoreThatCannotBeOpenedExitsOne) {
  const std::vector<std::string> databases = {
      "/nonexistent/folder/accounting.db",
      "host=/nonexistent dbname=kolvane connect_timeout=2",
  };
  for (const std::string& database : databases) {
    const Subprocess::Result result =
        Subprocess::Run({KV_ADM_BIN, "--database", database, "credit", "ann", "5"});
    EXPECT_EQ(1, result.status) << database;
    EXPECT_NE("", result.err) << database;
  }
}

TEST(AdmStore, TakesTheDatabaseFromTheServerConfiguration) {
  TempDir dir;
  // The comment line and the spaces around "=" are part of the test: the path has to be read
  // without them.
  WriteFile(dir / "server.conf", "# the site's\ndatabase = " + (dir / "site.db") + "\n");
  const Subprocess::Result result =
      Subprocess::Run({KV_ADM_BIN, "--config", dir / "server.conf", "credit", "ann", "5"});
  EXPECT_EQ(0, result.status) << result.err;
  // Opens the file named in the configuration directly, which proves that the credit of 5.00, or
  // 500 hundredths, went there.
  EXPECT_EQ(500, kvserver::StorageFactory::Open(dir / "site.db")->GetAccount("ann").balance);
}

// Groups from the system's database: the members it lists and the users
// whose primary group it is (private /etc files in the test's namespace).
TEST(AdmStore, ImportsGroupsFromTheSystem) {
  TempDir dir;
  // The files cover both ways into a group: ann and bob are listed in staff, while carol belongs
  // through her primary group id 1100. bob has no passwd entry and is imported all the same.
  WriteFile(dir / "group", "root:x:0:\nstaff:x:1100:ann,bob\nempty:x:1200:\n");
  WriteFile(dir / "passwd",
            "root:x:0:0:root:/root:/bin/sh\nann:x:1001:1001::/home/ann:/bin/sh\n"
            "carol:x:1003:1100::/home/carol:/bin/sh\n");
  // The bind mounts lay the two files over those in /etc, so the program's own group lookups see
  // them. This needs the right to mount, and a mount namespace that keeps the change from the rest
  // of the system.
  for (const char* file : {"group", "passwd"})
    ASSERT_EQ(0, mount((dir / file).c_str(), (std::string("/etc/") + file).c_str(), nullptr,
                       MS_BIND, nullptr));
  const std::string database = dir / "accounting.db";
  // One unknown name makes the command fail with status 2, although staff exists.
  const Subprocess::Result bad =
      Subprocess::Run({KV_ADM_BIN, "--database", database, "group", "import", "staff", "nope"});
  const Subprocess::Result result =
      Subprocess::Run({KV_ADM_BIN, "--database", database, "group", "import", "staff", "empty"});
  const Subprocess::Result listed =
      Subprocess::Run({KV_ADM_BIN, "--database", database, "list", "groups"});
  // Uncovers the system's files once all three runs are over; the results are already in memory
  // for the checks below.
  for (const char* file : {"group", "passwd"}) umount2((std::string("/etc/") + file).c_str(), 0);

  EXPECT_EQ(2, bad.status);
  EXPECT_EQ(0, result.status) << result.err;
  // A group without members still gets its line and is stored, as the listing after it confirms.
  EXPECT_EQ("staff: ann bob carol\nempty: \n", result.out);
  EXPECT_EQ("group,quota,members\nempty,,\nstaff,,ann bob carol\n", listed.out);
}

}  // namespace
