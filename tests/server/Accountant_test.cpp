/*
 * Feeds print jobs to an Accountant as tab-separated ACC and DEL lines, parsed by Request, and
 * checks both the answer and what the SQLite store holds afterwards. The fixture's Send builds the
 * line and takes the time of the job as an argument, so repeats, the repeat window and a month's
 * end are tested without waiting. Quotas, prices and credit go into the store before a job is
 * sent, since the answer depends on them. The wire tests at the end use no store and fix the reply
 * text, the money format and the fingerprint.
 */
#include "Accountant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "SqliteStorage.h"
#include "TempDir.h"

using namespace kvserver;

namespace {

const int64_t kNow = 1800000000;  // 2027-01-15 08:00 UTC
const int64_t kDay = 86400;

// The defaults make 3 pages x 2 copies = 6 pages used, which is where the sixes in the
// expectations below come from.
struct Job {
  std::string id = "42";
  std::string user = "alice";
  std::string printer = "lp1";
  int pages = 3;
  int copies = 2;
  bool offline = false;
  int workstation = 1;
  std::string title = "doc";
};

class AccountantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected month end is a UTC instant, so local calendar arithmetic has to run in UTC
    // whatever the machine's zone is. tzset makes the C library pick up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Goes through Request::Parse instead of filling a Request by hand, so the field order here must
  // match the parser's: workstation, job id, user, printer, pages, copies, host, title, offline
  // flag.
  Accountant::Answer Send(const Job& job, int64_t now = kNow) {
    std::string line = "ACC\t" + std::to_string(job.workstation) + "\t" + job.id + "\t" + job.user +
                       "\t" + job.printer + "\t" + std::to_string(job.pages) + "\t" +
                       std::to_string(job.copies) + "\tws01\t" + job.title + "\t" +
                       (job.offline ? "1" : "0");
    Request request = Request::Parse(line);
    EXPECT_TRUE(request.valid) << line;
    return accountant.Job(request, now);
  }
  int64_t Used(const std::string& user = "alice") { return store.PagesUsed(user, 0); }

  // Members are destroyed in reverse order: the accountant goes before the store it was given, and
  // the store before the directory holding its file. Keep this order.
  TempDir dir;
  SqliteStorage store{dir / "accounting.db"};
  Accountant::Settings settings;
  Accountant accountant{store, settings};
};

// Amounts are in hundredths. With 5 per page and 20 per copy the job costs 6 x 5 + 2 x 20 = 70, so
// a balance of 100 leaves 30 and one of 69 is refused. A quota or balance that is met exactly
// still passes. A refusal leaves usage and balance untouched, while an offline job is charged past
// every limit and can push both below zero: 10 - 12 = -2 pages, 0 - 70 = -0.70.
TEST_F(AccountantTest, QuotasPricesAndBalanceDecideALiveJob) {
  struct Case {
    const char* name;
    int64_t userQuota, groupQuota, perPage, perCopy, balance, usedBefore;
    bool offline;
    int status;
    std::string message;
    int64_t usedAfter, balanceAfter;
  } cases[] = {
      {"free", -1, -1, 0, 0, 0, 0, false, 0, "", 6, 0},
      {"within quota", 10, -1, 0, 0, 0, 0, false, 0,
       "Restam 4 de 10 páginas da sua cota neste período.", 6, 0},
      {"exactly the quota", 12, -1, 0, 0, 0, 6, false, 0,
       "Restam 0 de 12 páginas da sua cota neste período.", 12, 0},
      {"past the quota", 10, -1, 0, 0, 0, 6, false, 1,
       "Impressão recusada: 6 páginas excedem a sua cota (restam 4 de 10 neste período).", 6, 0},
      {"past the group's quota", -1, 8, 0, 0, 0, 6, false, 1,
       "Impressão recusada: 6 páginas excedem a cota do grupo staff (restam 2 de 8 neste "
       "período).",
       6, 0},
      {"priced, balance enough", -1, -1, 5, 20, 100, 0, false, 0, "Saldo: 0.30.", 6, 30},
      {"priced, balance short", -1, -1, 5, 20, 69, 0, false, 1,
       "Impressão recusada: saldo insuficiente (custo 0.70, saldo 0.69).", 0, 69},
      {"quota and price", 20, -1, 10, 0, 1000, 0, false, 0,
       "Restam 14 de 20 páginas da sua cota neste período. Saldo: 9.40.", 6, 940},
      {"offline past every limit", 10, 8, 5, 20, 0, 6, true, 0,
       "Restam -2 de 10 páginas da sua cota neste período. Saldo: -0.70.", 12, -70},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user for each case keeps usage and balance apart, and keeps job "42" from being
    // taken for a repeat of the previous case's job.
    std::string user = "user" + std::to_string(++n);
    store.SetUserQuota(user, c.userQuota);
    std::string group = "staff";
    store.SetMember(user, group, true);
    store.SetGroupQuota(group, c.groupQuota);
    store.SetPrice({"lp1", c.perPage, c.perCopy});
    store.Credit(user, c.balance);
    // Builds up prior use through a real job. The price is zero while it is sent, so the balance
    // under test stays as credited, and one copy makes its pages equal usedBefore.
    if (c.usedBefore > 0) {
      Job earlier;
      earlier.id = "earlier";
      earlier.user = user;
      earlier.pages = static_cast<int>(c.usedBefore);
      earlier.copies = 1;
      earlier.offline = true;  // taken whatever the limits
      store.SetPrice({"lp1", 0, 0});
      Send(earlier);
      store.SetPrice({"lp1", c.perPage, c.perCopy});
    }
    Job job;
    job.user = user;
    job.offline = c.offline;
    Accountant::Answer answer = Send(job);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.message, answer.message);
    // Refused jobs get an id too, so a refusal can be recognised and repeated later.
    EXPECT_GT(answer.id, 0);
    EXPECT_EQ(c.usedAfter, Used(user));
    EXPECT_EQ(c.balanceAfter, store.GetAccount(user).balance);
    // Leaves staff with one member at a time; the group case expects 2 of 8 pages left, counting
    // just its own user's 6.
    store.SetMember(user, group, false);
  }
}

TEST_F(AccountantTest, TheSameJobIsChargedOnceAndGivenTheFirstAnswer) {
  store.SetUserQuota("alice", 100);
  Job job;
  Accountant::Answer first = Send(job);
  ASSERT_EQ(0, first.status);
  // Each case changes the first job (or nothing) and sends it at `now`.
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    int64_t now;
  } again[] = {
      {"a retried hook", [](Job&) {}, kNow + 1},
      {"an agent replaying it offline", [](Job& j) { j.offline = true; }, kNow + 30 * kDay},
      {"at the window's last second", [](Job&) {}, kNow + settings.dedupWindow},
  };
  // The id and message must be those of the first answer and the usage must stay at 6, so a repeat
  // is answered from the record and not decided anew. The window includes its last second.
  for (const auto& c : again) {
    SCOPED_TRACE(c.name);
    Job changed = job;
    c.change(changed);
    Accountant::Answer answer = Send(changed, c.now);
    EXPECT_EQ(first.status, answer.status);
    EXPECT_EQ(first.id, answer.id);
    EXPECT_EQ(first.message, answer.message);
    EXPECT_EQ(6, Used());
  }
  // One difference is enough to make a new job, and so is one second past the window. The four add
  // 24 pages to the first 6, well within the quota of 100, so none is refused for lack of pages.
  Case others[] = {
      {"another job id", [](Job& j) { j.id = "43"; }, kNow},
      {"another content", [](Job& j) { j.title = "other"; }, kNow},
      {"another workstation", [](Job& j) { j.workstation = 2; }, kNow},
      {"past the window", [](Job&) {}, kNow + settings.dedupWindow + 1},
  };
  int64_t used = Used();
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    Job changed = job;
    c.change(changed);
    Accountant::Answer answer = Send(changed, c.now);
    EXPECT_NE(first.id, answer.id);
    used += 6;
    EXPECT_EQ(used, Used());
  }
}

// A refusal holds for live repeats only. An offline copy reports paper already printed, so it gets
// a new record and is charged although 6 pages exceed the quota of 4; later repeats then match
// that charge.
TEST_F(AccountantTest, ARefusedJobThatComesBackOfflineHasPrintedAndIsCharged) {
  store.SetUserQuota("alice", 4);
  Job job;
  Accountant::Answer refused = Send(job);
  ASSERT_EQ(1, refused.status);
  EXPECT_EQ(refused.id, Send(job, kNow + 1).id);  // live again: still refused
  EXPECT_EQ(0, Used());
  job.offline = true;  // the refusal never reached the agent
  Accountant::Answer charged = Send(job, kNow + 2);
  EXPECT_EQ(0, charged.status);
  EXPECT_NE(refused.id, charged.id);
  EXPECT_EQ(6, Used());
  EXPECT_EQ(charged.id, Send(job, kNow + 3).id);  // and only once
  EXPECT_EQ(6, Used());
}

// The first job uses up the quota of 6, the second is refused within the same second, and one
// second later February begins with the full quota.
TEST_F(AccountantTest, QuotasStartAfreshEachPeriod) {
  store.SetUserQuota("alice", 6);
  const int64_t lastOfJanuary = 1801439999;  // 2027-01-31 23:59:59 UTC
  Job job;
  EXPECT_EQ(0, Send(job, lastOfJanuary).status);
  job.id = "43";
  EXPECT_EQ(1, Send(job, lastOfJanuary).status);
  job.id = "44";  // "43" again would be given its refusal again
  EXPECT_EQ(0, Send(job, lastOfJanuary + 1).status);
}

// The job costs 6 x 10 = 60, leaving 40 of 100. The second Delete finds nothing left to withdraw
// and returns false, so the refund cannot be made twice.
TEST_F(AccountantTest, DeletionReturnsTheChargeOnce) {
  store.SetPrice({"lp1", 10, 0});
  store.Credit("alice", 100);
  Send(Job());
  EXPECT_EQ(40, store.GetAccount("alice").balance);
  Request del = Request::Parse("DEL\t42\talice\tlp1\tws01");
  ASSERT_TRUE(del.valid);
  EXPECT_TRUE(accountant.Delete(del));
  EXPECT_EQ(0, Used());
  EXPECT_EQ(100, store.GetAccount("alice").balance);
  EXPECT_FALSE(accountant.Delete(del));
  EXPECT_EQ(100, store.GetAccount("alice").balance);
}

// After a deletion the offline flag decides: an offline copy gets the old answer without a charge,
// a live one opens a new charge. From then on live and offline repeats both match the new record.
TEST_F(AccountantTest, ADeletedJobRestartedLivePrintsAgainButAStaleOfflineCopyDoesNot) {
  Job job;
  Accountant::Answer first = Send(job);
  Request del = Request::Parse("DEL\t42\talice\tlp1\tws01");
  ASSERT_TRUE(accountant.Delete(del));
  // The agent's offline copy of the deleted job (its answer had been lost):
  // the job was cancelled, nothing to charge.
  job.offline = true;
  EXPECT_EQ(first.id, Send(job, kNow + 1).id);
  EXPECT_EQ(0, Used());
  // The print system restarts it: it prints again, and is charged again,
  // once.
  job.offline = false;
  Accountant::Answer restarted = Send(job, kNow + 2);
  EXPECT_NE(first.id, restarted.id);
  EXPECT_EQ(6, Used());
  EXPECT_EQ(restarted.id, Send(job, kNow + 3).id);
  job.offline = true;
  EXPECT_EQ(restarted.id, Send(job, kNow + 4).id);
  EXPECT_EQ(6, Used());
}

TEST(AccountantWireTest, RepliesAndMoneyAreWrittenAsTheAgentReadsThem) {
  EXPECT_EQ("0\t42\t\n", Accountant::JobReply({0, 42, ""}));
  EXPECT_EQ("1\t7\tsem cota\n", Accountant::JobReply({1, 7, "sem cota"}));
  EXPECT_EQ("0\t17\n", Accountant::RegisterReply(0, 17));
  EXPECT_EQ("1\t0\n", Accountant::RegisterReply(1, 0));
  // -5 shows that the sign must survive a whole part of zero. INT64_MIN has no positive
  // counterpart in int64_t, so plain negation would overflow.
  struct Case {
    int64_t amount;
    const char* text;
  } money[] = {{0, "0.00"},     {5, "0.05"},     {-5, "-0.05"},
               {1234, "12.34"}, {-100, "-1.00"}, {INT64_MIN, "-92233720368547758.08"}};
  for (const auto& c : money) EXPECT_EQ(c.text, Accountant::Money(c.amount));
}

TEST(AccountantWireTest, FingerprintCoversEveryFieldButTheOfflineFlag) {
  const std::string base = "ACC\t1\t42\talice\tlp1\t3\t2\tws01\tdoc\t";
  std::string fp = Accountant::Fingerprint(Request::Parse(base + "0"));
  EXPECT_EQ(fp, Accountant::Fingerprint(Request::Parse(base + "1")));
  // Each line changes one field of the base, except the last, which moves the boundary between job
  // id and user: "4" and "2alice" join to the same characters as "42" and "alice", so the fields
  // must be kept apart in the fingerprint.
  const char* others[] = {
      "ACC\t2\t42\talice\tlp1\t3\t2\tws01\tdoc\t0", "ACC\t1\t43\talice\tlp1\t3\t2\tws01\tdoc\t0",
      "ACC\t1\t42\talicf\tlp1\t3\t2\tws01\tdoc\t0", "ACC\t1\t42\talice\tlp2\t3\t2\tws01\tdoc\t0",
      "ACC\t1\t42\talice\tlp1\t4\t2\tws01\tdoc\t0", "ACC\t1\t42\talice\tlp1\t3\t3\tws01\tdoc\t0",
      "ACC\t1\t42\talice\tlp1\t3\t2\tws02\tdoc\t0", "ACC\t1\t42\talice\tlp1\t3\t2\tws01\tdoc.\t0",
      "ACC\t1\t4\t2alice\tlp1\t3\t2\tws01\tdoc\t0"};
  for (const char* line : others)
    EXPECT_NE(fp, Accountant::Fingerprint(Request::Parse(line))) << line;
}

}  // namespace
