// The crash run's verdict on its own: journals written by hand, as the
// simulated server and the harness write them, against what the hooks were
// told. Each case is one way a job can be lost, charged twice, or rightly
// sent again after a cut.
#include "CrashLedger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvcrash {
namespace {

using Kind = HookOutcome::Kind;

// Journal lines. Server 100 is the one alive; messages are numbered by the
// server, as kvsimserver does.
std::string Read(long pid, long serial, long job, bool replayed) {
  return "read\t" + std::to_string(pid) + "\t1\t" + std::to_string(serial) + "\tACC\\t7\\t" +
         std::to_string(job) + "\\tuser1\\tlaser-1\\t1\\t1\\tws01\\t" + (replayed ? "1" : "0") +
         "\\n\n";
}
std::string Answer(long pid, long serial, long status, long id) {
  return "answered\t" + std::to_string(pid) + "\t1\t" + std::to_string(serial) + "\t" +
         std::to_string(status) + "\\t" + std::to_string(id) + "\\t\\n\n";
}
std::string Line(const std::string& what, long n) { return what + "\t" + std::to_string(n) + "\n"; }

struct Case {
  const char* name;
  std::string journal;
  std::vector<HookOutcome> hooks;
  std::vector<std::pair<int, std::set<long>>> snapshots;
  unsigned long lost, byKill, byCrash, unexplained;
  size_t failures;
  const char* failureText;  // found in the first failure, when there is one
};

TEST(CrashLedgerTest, JobsLostOrChargedTwiceAreFoundAndCutsAreCounted) {
  const std::string start1 = Line("server-start", 100) + Line("agent-start", 1);
  const Case cases[] = {
      {"accounted once",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 0, 5),
       {{11, Kind::kAccounted, 0, 5}},
       {},
       0,
       0,
       0,
       0,
       0,
       ""},
      {"accounted job the server never took",
       start1,
       {{11, Kind::kAccounted, 0, 5}},
       {},
       1,
       0,
       0,
       0,
       1,
       "lost"},
      {"stored job never replayed",
       start1,
       {{11, Kind::kStored, 3, -1}},
       {},
       1,
       0,
       0,
       0,
       1,
       "lost"},
      {"printed with id 0, never sent",
       start1,
       {{11, Kind::kPrintedNoId, 0, 0}},
       {},
       1,
       0,
       0,
       0,
       1,
       "lost"},
      {"status 3 is no account: the replay is the one delivery",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 3, 5) + Read(100, 3, 11, true) +
           Answer(100, 3, 0, 6),
       {{11, Kind::kStored, 3, -1}},
       {},
       0,
       0,
       0,
       0,
       0,
       ""},
      {"replay cut by a kill before it was marked sent",
       start1 + Read(100, 2, 11, true) + Answer(100, 2, 0, 5) + Line("agent-kill", 1) +
           Line("agent-start", 2) + Read(100, 3, 11, true) + Answer(100, 3, 0, 6),
       {{11, Kind::kStored, 0, -1}},
       {{1, {11}}},
       0,
       1,
       0,
       0,
       0,
       ""},
      {"one kill, two jobs sent again",
       start1 + Read(100, 2, 11, true) + Answer(100, 2, 0, 5) + Read(100, 3, 12, true) +
           Answer(100, 3, 0, 6) + Line("agent-kill", 1) + Line("agent-start", 2) +
           Read(100, 4, 11, true) + Answer(100, 4, 0, 7) + Read(100, 5, 12, true) +
           Answer(100, 5, 0, 8),
       {{11, Kind::kStored, 0, -1}, {12, Kind::kStored, 0, -1}},
       {{1, {11, 12}}},
       0,
       1,
       0,
       1,
       1,
       "already accounts for another job"},
      {"a stop cuts nothing: a replay sent again after it is charged twice",
       start1 + Read(100, 2, 11, true) + Answer(100, 2, 0, 5) + Line("agent-term", 1) +
           Line("agent-start", 2) + Read(100, 3, 11, true) + Answer(100, 3, 0, 6),
       {{11, Kind::kStored, 0, -1}},
       {{1, {11}}},
       0,
       0,
       0,
       1,
       1,
       "reached the server again"},
      {"sent again though the killed agent had marked it sent",
       start1 + Read(100, 2, 11, true) + Answer(100, 2, 0, 5) + Line("agent-kill", 1) +
           Line("agent-start", 2) + Read(100, 3, 11, true) + Answer(100, 3, 0, 6),
       {{11, Kind::kStored, 0, -1}},
       {{1, {}}},
       0,
       0,
       0,
       1,
       1,
       "not left unsent"},
      {"live job the server read and never answered: its crash",
       start1 + Read(100, 2, 11, false) + Line("server-crash", 100) + Line("server-start", 101) +
           Read(101, 2, 11, true) + Answer(101, 2, 0, 9),
       {{11, Kind::kStored, 3, -1}},
       {},
       0,
       0,
       1,
       0,
       0,
       ""},
      {"answered, yet stored and replayed",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 0, 5) + Line("server-crash", 100) +
           Line("server-start", 101) + Line("agent-kill", 1) + Line("agent-start", 2) +
           Read(101, 2, 11, true) + Answer(101, 2, 0, 9),
       {{11, Kind::kStored, 3, -1}},
       {{1, {11}}},
       0,
       0,
       0,
       1,
       1,
       "yet the hook was told"},
      {"sent twice by the same agent with nothing cut",
       start1 + Read(100, 2, 11, true) + Answer(100, 2, 0, 5) + Read(100, 3, 11, true) +
           Answer(100, 3, 0, 6),
       {{11, Kind::kStored, 0, -1}},
       {},
       0,
       0,
       0,
       1,
       1,
       "the same agent"},
      {"reached the server though the hook never reached the agent",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 0, 5),
       {{11, Kind::kNotConnected, 0, 0}},
       {},
       0,
       0,
       0,
       0,
       1,
       "never reached the agent"},
      {"the hook's identifier is not the server's",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 0, 5),
       {{11, Kind::kAccounted, 0, 6}},
       {},
       0,
       0,
       0,
       0,
       1,
       "which no server answer"},
      {"a job no hook sent",
       start1 + Read(100, 2, 99, false) + Answer(100, 2, 0, 5),
       {},
       {},
       0,
       0,
       0,
       0,
       1,
       "no hook sent it"},
      {"no answer for the hook, reached once",
       start1 + Read(100, 2, 11, false) + Answer(100, 2, 0, 5) + Line("agent-kill", 1),
       {{11, Kind::kNoAnswer, 0, 0}},
       {{1, {}}},
       0,
       0,
       0,
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashLedger ledger;
    for (const HookOutcome& hook : c.hooks) ledger.AddHook(hook);
    for (const auto& snapshot : c.snapshots) ledger.AddSnapshot(snapshot.first, snapshot.second);
    const CrashReport report = ledger.Check(c.journal);
    EXPECT_EQ(c.lost, report.lost);
    EXPECT_EQ(c.byKill, report.duplicatesByKill);
    EXPECT_EQ(c.byCrash, report.duplicatesByServerCrash);
    EXPECT_EQ(c.unexplained, report.duplicatesUnexplained);
    ASSERT_EQ(c.failures, report.failures.size()) << report.Figures();
    if (c.failures != 0) {
      EXPECT_NE(std::string::npos, report.failures[0].find(c.failureText)) << report.failures[0];
    }
    EXPECT_EQ(c.failures == 0, report.Passed());
  }
}

TEST(CrashLedgerTest, CountsKillsCrashesAndWhatTheHooksWereTold) {
  CrashLedger ledger;
  ledger.AddHook({11, Kind::kAccounted, 0, 5});
  ledger.AddHook({12, Kind::kNoAnswer, 0, 0});
  ledger.AddHook({13, Kind::kNotConnected, 0, 0});
  const std::string journal =
      Line("server-start", 100) + Line("agent-start", 1) + Read(100, 2, 11, false) +
      Answer(100, 2, 0, 5) + Read(100, 3, 12, false) + Line("agent-kill", 1) +
      Line("server-crash", 100) + Line("agent-start", 2) + Line("agent-term", 2) +
      Line("agent-start", 3) + Line("agent-stop", 3);
  const CrashReport report = ledger.Check(journal);
  EXPECT_TRUE(report.Passed()) << report.Figures();
  EXPECT_EQ(1u, report.kills);  // neither a SIGTERM nor the final stop is a kill
  EXPECT_EQ(1u, report.stops);
  EXPECT_EQ(1u, report.serverCrashes);
  EXPECT_EQ(2u, report.deliveries);
  EXPECT_EQ(1u, report.unansweredReached);
  EXPECT_EQ(1u, report.hooks.at(Kind::kAccounted));
  EXPECT_EQ(1u, report.hooks.at(Kind::kNotConnected));
}

TEST(CrashLedgerTest, UnsentJobsReadsTheJobsFileRecords) {
  const auto record = [](char sent, const std::string& text) {
    std::string bytes(2049, '\0');
    bytes[0] = sent;
    bytes.replace(1, text.size(), text);
    return bytes;
  };
  const std::string file = record(1, "ACC\t11\tu\tp\t1\t1\th\n") +
                           record(0, "ACC\t12\tu\tp\t1\t1\th\n") +
                           record(0, "ACC\t13\tu\tp\t1\t1\th\n") +
                           record(0, "ACC\t14\tu\tp").substr(0, 100);  // cut short
  EXPECT_EQ((std::set<long>{12, 13}), UnsentJobs(file));
  EXPECT_TRUE(UnsentJobs("").empty());
}

}  // namespace
}  // namespace kvcrash
