// The ledger of verdicts by job uuid: found again, private, pruned after a
// week, safe for backends writing at once.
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

AgentLink::Verdict MakeVerdict(long status, long jobId, const std::string& message) {
  AgentLink::Verdict verdict;
  verdict.status = status;
  verdict.jobId = jobId;
  verdict.message = message;
  return verdict;
}

TEST(LedgerTest, AVerdictIsFoundAgainByItsUuidInAPrivateFile) {
  TempDir dir;
  Ledger ledger(dir / "kolvane/ledger");
  AgentLink::Verdict verdict;
  EXPECT_FALSE(ledger.Find("urn:uuid:a", kNow, verdict));
  ledger.Record("urn:uuid:a", MakeVerdict(0, 57, "Ok"), kNow);
  ledger.Record("urn:uuid:b", MakeVerdict(0, -1, ""), kNow);
  ASSERT_TRUE(ledger.Find("urn:uuid:a", kNow + 60, verdict));
  EXPECT_EQ(0, verdict.status);
  EXPECT_EQ(57, verdict.jobId);
  EXPECT_EQ("Ok", verdict.message);
  ASSERT_TRUE(ledger.Find("urn:uuid:b", kNow, verdict));
  EXPECT_EQ(-1, verdict.jobId);
  EXPECT_FALSE(ledger.Find("urn:uuid:c", kNow, verdict));
  EXPECT_FALSE(ledger.Find("", kNow, verdict));

  struct stat status;
  ASSERT_EQ(0, stat((dir / "kolvane").c_str(), &status));
  EXPECT_EQ(0700u, status.st_mode & 07777);
  ASSERT_EQ(0, stat((dir / "kolvane/ledger").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ("urn:uuid:a\t1800000000\t0\t57\tOk\nurn:uuid:b\t1800000000\t0\t-1\t\n",
            ReadFile(dir / "kolvane/ledger"));
  EXPECT_FALSE(FileExists(dir / "kolvane/ledger.new"));
}

TEST(LedgerTest, EntriesOlderThanAWeekAreNeitherUsedNorKept) {
  TempDir dir;
  Ledger ledger(dir / "ledger");
  ledger.Record("old", MakeVerdict(0, 1, ""), kNow - Ledger::kMaxAge - 1);
  ledger.Record("week", MakeVerdict(0, 2, ""), kNow - Ledger::kMaxAge);
  AgentLink::Verdict verdict;
  EXPECT_FALSE(ledger.Find("old", kNow, verdict));
  EXPECT_TRUE(ledger.Find("week", kNow, verdict));
  ledger.Record("new", MakeVerdict(0, 3, ""), kNow);
  const std::string text = ReadFile(dir / "ledger");
  EXPECT_EQ(std::string::npos, text.find("old\t"));
  EXPECT_NE(std::string::npos, text.find("week\t"));
  EXPECT_NE(std::string::npos, text.find("new\t"));
}

TEST(LedgerTest, ARecordedUuidIsReplacedAndDamagedLinesAreDropped) {
  TempDir dir;
  WriteFile(dir / "ledger", "garbage\nx\tnotime\t0\t1\t\nu\t1800000000\t0\t1\tfirst\n");
  Ledger ledger(dir / "ledger");
  ledger.Record("u", MakeVerdict(2, 9, "second\tline\n"), kNow);
  AgentLink::Verdict verdict;
  ASSERT_TRUE(ledger.Find("u", kNow, verdict));
  EXPECT_EQ(2, verdict.status);
  EXPECT_EQ("second line ", verdict.message);
  EXPECT_EQ("u\t1800000000\t2\t9\tsecond line \n", ReadFile(dir / "ledger"));
}

TEST(LedgerTest, BackendsWritingAtOnceLoseNoEntry) {
  TempDir dir;
  const int kWriters = 8;
  const int kEach = 25;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Ledger ledger(dir / "ledger");
      for (int i = 0; i < kEach; ++i)
        ledger.Record("w" + std::to_string(w) + "-" + std::to_string(i), MakeVerdict(0, i, ""),
                      kNow);
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Ledger ledger(dir / "ledger");
  AgentLink::Verdict verdict;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(ledger.Find("w" + std::to_string(w) + "-" + std::to_string(i), kNow, verdict));
}

TEST(LedgerTest, AnUnwritableLedgerThrowsASystemCallError) {
  TempDir dir;
  WriteFile(dir / "file", "");
  Ledger ledger(dir / "file/sub/ledger");
  try {
    ledger.Record("u", MakeVerdict(0, 1, ""), kNow);
    ADD_FAILURE() << "no error";
  } catch (Error* error) {
    std::unique_ptr<Error> owned(error);
    EXPECT_EQ("Ledger::Record", owned->caller);
  }
}

}  // namespace
