// The ledger of what the backend told the agent, by job uuid: found again,
// private, pruned by what the scheduler still knows (never by the clock) and
// by a bound, safe for backends writing at once.
#include "Ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "Error.h"
#include "TempDir.h"

namespace {

const time_t kNow = 1800000000;
const time_t kDay = 24 * 3600;

Ledger::Entry MakeEntry(Ledger::State state, long cupsJob, long status = 0, long jobId = 0,
                        const std::string& message = "") {
  Ledger::Entry entry;
  entry.state = state;
  entry.cupsJob = cupsJob;
  entry.verdict.status = status;
  entry.verdict.jobId = jobId;
  entry.verdict.message = message;
  return entry;
}

// A scheduler that knows every job.
bool Always(long) { return true; }

TEST(LedgerTest, AnEntryIsFoundAgainByItsUuidInAPrivateFile) {
  TempDir dir;
  Ledger ledger(dir / "kolvane/ledger", Always);
  Ledger::Entry found;
  // Neither the file nor its directory exists yet; Find answers false and does not throw.
  EXPECT_FALSE(ledger.Find("urn:uuid:a", found));
  ledger.Record("urn:uuid:a", MakeEntry(Ledger::State::kAnswered, 12, 0, 57, "Ok"), kNow);
  ledger.Record("urn:uuid:b", MakeEntry(Ledger::State::kAsked, 13), kNow);
  ledger.Record("urn:uuid:c", MakeEntry(Ledger::State::kWithdrawn, 14), kNow + 1);
  ASSERT_TRUE(ledger.Find("urn:uuid:a", found));
  EXPECT_EQ(Ledger::State::kAnswered, found.state);
  EXPECT_EQ(12, found.cupsJob);
  EXPECT_EQ(0, found.verdict.status);
  EXPECT_EQ(57, found.verdict.jobId);
  EXPECT_EQ("Ok", found.verdict.message);
  ASSERT_TRUE(ledger.Find("urn:uuid:b", found));
  EXPECT_EQ(Ledger::State::kAsked, found.state);
  ASSERT_TRUE(ledger.Find("urn:uuid:c", found));
  EXPECT_EQ(Ledger::State::kWithdrawn, found.state);
  EXPECT_FALSE(ledger.Find("urn:uuid:d", found));
  EXPECT_FALSE(ledger.Find("", found));

  struct stat status;
  ASSERT_EQ(0, stat((dir / "kolvane").c_str(), &status));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(0700u, status.st_mode & 07777);
  ASSERT_EQ(0, stat((dir / "kolvane/ledger").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  // The fields are uuid, CUPS job, state, time, status, job id and message, parted by tabs. An
  // empty message still keeps its tab, so each line has seven fields.
  EXPECT_EQ(
      "urn:uuid:a\t12\tanswered\t1800000000\t0\t57\tOk\n"
      "urn:uuid:b\t13\tasked\t1800000000\t0\t0\t\n"
      "urn:uuid:c\t14\twithdrawn\t1800000001\t0\t0\t\n",
      ReadFile(dir / "kolvane/ledger"));
  EXPECT_FALSE(FileExists(dir / "kolvane/ledger.new"));
}

// The wall clock may jump a week ahead or back: an entry stays exactly as
// long as the scheduler keeps its job's control file, whatever the time.
TEST(LedgerTest, AnEntryGoesWhenTheSchedulerForgetsItsJobNeverByTheClock) {
  TempDir spool;
  // Control files are named "c" and the job id padded to at least five digits: job 12 is c00012,
  // while 123456 is already longer and gets no zeros.
  WriteFile(spool / "c00012", "");
  WriteFile(spool / "c123456", "");
  Ledger ledger(spool / "ledger", Ledger::ControlFiles(spool.path()));
  ledger.Record("kept", MakeEntry(Ledger::State::kAnswered, 12, 0, 57), kNow);
  ledger.Record("long id", MakeEntry(Ledger::State::kAnswered, 123456, 0, 58), kNow);
  ledger.Record("forgotten", MakeEntry(Ledger::State::kAnswered, 13, 0, 59), kNow);
  const time_t clocks[] = {kNow + 8 * kDay, kNow - 30 * kDay, kNow + 400 * kDay, 0};
  int written = 0;
  for (time_t clock : clocks) {
    // Entries are dropped when something is written, so each clock needs a Record of its own
    // before the lookups. The uuid changes each time, so that no earlier entry is replaced.
    ledger.Record("other" + std::to_string(++written), MakeEntry(Ledger::State::kAsked, 0), clock);
    Ledger::Entry found;
    ASSERT_TRUE(ledger.Find("kept", found)) << clock;
    EXPECT_EQ(57, found.verdict.jobId);
    EXPECT_TRUE(ledger.Find("long id", found)) << clock;
    // No control file c00013: gone at the first write.
    EXPECT_FALSE(ledger.Find("forgotten", found)) << clock;
  }
  ASSERT_EQ(0, unlink((spool / "c00012").c_str()));
  // Removing the control file does not touch the ledger; this write is what makes it drop "kept".
  ledger.Record("last", MakeEntry(Ledger::State::kAsked, 0), kNow);
  Ledger::Entry found;
  EXPECT_FALSE(ledger.Find("kept", found));
  EXPECT_TRUE(ledger.Find("long id", found));
  // An entry without its CUPS job stays until the bound drops it.
  EXPECT_TRUE(ledger.Find("other1", found));
}

TEST(LedgerTest, BeyondItsBoundTheOldestEntriesGo) {
  TempDir dir;
  Ledger ledger(dir / "ledger", Always);
  ledger.maxEntries = 3;
  // The ledger goes a, then a b, then a b c; writing "a" again moves it to the end, b c a; "d"
  // makes four, one over the bound, and b goes, leaving c a d. All times are equal, so age here is
  // the order of writing, not the time stamp.
  for (const char* uuid : {"a", "b", "c", "a", "d"})
    ledger.Record(uuid, MakeEntry(Ledger::State::kAnswered, 1), kNow);
  // "a" was written again after "b" and "c": "b" is the oldest.
  Ledger::Entry found;
  EXPECT_FALSE(ledger.Find("b", found));
  for (const char* uuid : {"c", "a", "d"}) EXPECT_TRUE(ledger.Find(uuid, found)) << uuid;
  // Position 0 means that the line of "c" comes first: the file runs from oldest to newest.
  EXPECT_EQ(0u, ReadFile(dir / "ledger").find("c\t"));
}

TEST(LedgerTest, EarlierLinesAreAnsweredVerdictsAndDamagedLinesAreDropped) {
  TempDir dir;
  // The "old" line has the earlier five fields, without CUPS job and state. Each other line has
  // one defect or more: no fields at all, a time that is no number, an unknown state, a negative
  // CUPS job, a job id that is no number.
  WriteFile(dir / "ledger",
            "garbage\nx\tnotime\t0\t1\t\nold\t1800000000\t0\t41\tfirst\n"
            "u\t1\tpondered\t1800000000\t0\t1\t\nv\t-1\tasked\t1800000000\t0\t1\t\n"
            "w\t2\tasked\t1800000000\t0\tx\t\n");
  Ledger ledger(dir / "ledger", Always);
  Ledger::Entry found;
  ASSERT_TRUE(ledger.Find("old", found));
  EXPECT_EQ(Ledger::State::kAnswered, found.state);
  EXPECT_EQ(41, found.verdict.jobId);
  EXPECT_EQ("first", found.verdict.message);
  for (const char* damaged : {"garbage", "x", "u", "v", "w"})
    EXPECT_FALSE(ledger.Find(damaged, found)) << damaged;
  // This write also rewrites the rest: "old" comes out in the seven-field form with CUPS job 0,
  // and the damaged lines are gone. The tab and the line feed in the message become spaces, as
  // either would break the line format.
  ledger.Record("n", MakeEntry(Ledger::State::kAnswered, 9, 2, 9, "second\tline\n"), kNow);
  EXPECT_EQ(
      "old\t0\tanswered\t1800000000\t0\t41\tfirst\nn\t9\tanswered\t1800000000\t2\t9\tsecond line "
      "\n",
      ReadFile(dir / "ledger"));
}

// Eight writers with 25 entries each make 200, so the default maxEntries must be at least that, or
// the bound would drop entries and look like a lost write.
TEST(LedgerTest, BackendsWritingAtOnceLoseNoEntry) {
  TempDir dir;
  const int kWriters = 8;
  const int kEach = 25;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child makes its own Ledger, as separate backends would, so the writers share nothing
      // but the files.
      Ledger ledger(dir / "ledger", Always);
      for (int i = 0; i < kEach; ++i)
        ledger.Record("w" + std::to_string(w) + "-" + std::to_string(i),
                      MakeEntry(Ledger::State::kAnswered, i), kNow);
      // _exit runs no destructors, so the child leaves the parent's TempDir alone, and it does not
      // go on to the remaining tests.
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // An exception that escapes Record would abort the child, which shows here as not having
    // exited normally.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Ledger ledger(dir / "ledger", Always);
  Ledger::Entry found;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(ledger.Find("w" + std::to_string(w) + "-" + std::to_string(i), found));
}

TEST(LedgerTest, AnUnwritableLedgerThrowsASystemCallError) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // A regular file stands where a directory is needed, which fails for root as well; permission
  // bits alone would not stop root.
  Ledger ledger(dir / "file/sub/ledger", Always);
  try {
    ledger.Record("u", MakeEntry(Ledger::State::kAsked, 1), kNow);
    ADD_FAILURE() << "no error";
  } catch (Error* error) {
    // Errors are thrown as pointers, so the catcher owns the object and must delete it, even when
    // an expectation fails.
    std::unique_ptr<Error> owned(error);
    EXPECT_EQ("Ledger::Record", owned->caller);
  }
}

}  // namespace
