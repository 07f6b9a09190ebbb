// The offline jobs file on real files, asserted on the bytes on disk: record
// layout, scanning for unsent records, marking, appending, deletion, and the
// failures at the I/O boundary.
#include "JobLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "TempDir.h"

namespace {

constexpr size_t kSize = 2049;
const char kFormatMessage[] = "Formato de registro não reconhecido no arquivo offline de jobs.";

// A record's bytes built by hand, independently of JobLog::Fill.
std::string RecordBytes(unsigned char sent, const std::string& text) {
  std::string bytes(kSize, '\0');
  bytes[0] = static_cast<char>(sent);
  bytes.replace(1, text.size(), text);
  return bytes;
}

std::string Request(size_t n) { return "ACC\t" + std::to_string(n) + "\n"; }

std::string Bytes(const JobLog::Record& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

JobLog::Record Filled(const std::string& text) {
  JobLog::Record record;
  EXPECT_TRUE(JobLog::Fill(record, text));
  return record;
}

template <typename F>
std::unique_ptr<Error> Thrown(F call) {
  try {
    call();
  } catch (Error* error) {
    return std::unique_ptr<Error>(error);
  }
  return nullptr;
}

class JobLogTest : public testing::Test {
 protected:
  std::string jobs() const { return dir / "jobs.log"; }

  TempDir dir;
};

TEST_F(JobLogTest, ExampleRecordIsStoredByteForByteAndMarkedInPlace) {
  std::string expected("\x00\x41\x43\x43\x09\x31\x0A", 7);
  expected.append(kSize - 7, '\0');
  ASSERT_EQ(kSize, expected.size());

  JobLog log;
  log.Open(jobs());
  log.Save(Filled("ACC\t1\n"));
  EXPECT_EQ(expected, ReadFile(jobs()));

  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(expected, Bytes(record));
  EXPECT_EQ("ACC\t1\n", JobLog::Text(record));
  log.SetSent();
  expected[0] = '\x01';
  EXPECT_EQ(expected, ReadFile(jobs()));
}

TEST_F(JobLogTest, OpenCreatesAMissingFileEmptyPrivateAndCloseOnExec) {
  const mode_t previous = umask(0);  // as the detached agent runs
  JobLog log;
  log.Open(jobs());
  umask(previous);
  ASSERT_TRUE(log.IsOpen());
  EXPECT_EQ(jobs(), log.path);
  EXPECT_EQ(0, log.readPos);
  struct stat status;
  ASSERT_EQ(0, stat(jobs().c_str(), &status));
  EXPECT_EQ(0u, status.st_size);
  EXPECT_EQ(0600u, status.st_mode & 07777);
  const int flags = fcntl(fileno(log.file), F_GETFD);
  ASSERT_NE(-1, flags);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(JobLogTest, OpenKeepsAnExistingFileAndSaveAppendsAfterItsLastRecord) {
  const std::string before = RecordBytes(1, Request(1)) + RecordBytes(0, Request(2));
  WriteFile(jobs(), before);
  JobLog log;
  log.Open(jobs());
  EXPECT_EQ(before, ReadFile(jobs())) << "Open must not truncate";

  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));  // leaves the stream in the middle
  log.Save(Filled(Request(3)));
  EXPECT_EQ(before + RecordBytes(0, Request(3)), ReadFile(jobs()));
}

TEST_F(JobLogTest, RecordsSurviveTheObjectForTheNextStart) {
  {
    JobLog log;
    log.Open(jobs());
    log.Save(Filled(Request(1)));
    log.Save(Filled(Request(2)));
    JobLog::Record record;
    ASSERT_TRUE(log.ReadNext(record));
    log.SetSent();
  }
  ASSERT_TRUE(FileExists(jobs()));
  JobLog log;
  log.Open(jobs());
  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(Request(2), JobLog::Text(record));
}

// ---- Scanning a file for unsent records --------------------------------------

struct ScanCase {
  const char* name;
  std::vector<unsigned char> sent;       // byte 0 of each whole record on disk
  std::string trailing;                  // bytes after the last whole record
  std::vector<size_t> returned;          // records ReadNext returns, in order
  bool formatError;                      // the scan then ends in the format Error
  std::vector<unsigned char> sentAfter;  // byte 0 of each record at the end
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class JobLogScanTest : public JobLogTest, public testing::WithParamInterface<ScanCase> {};

// Reads with ReadNext, marking each record returned, until the end; every
// byte but the marks must be left as it was.
TEST_P(JobLogScanTest, ReadNextReturnsUnsentRecordsInFileOrder) {
  const ScanCase& c = GetParam();
  std::string content;
  for (size_t i = 0; i < c.sent.size(); ++i) content += RecordBytes(c.sent[i], Request(i));
  WriteFile(jobs(), content + c.trailing);

  JobLog log;
  log.Open(jobs());
  JobLog::Record record;
  for (size_t i : c.returned) {
    ASSERT_TRUE(log.ReadNext(record)) << "expected record " << i;
    EXPECT_EQ(RecordBytes(0, Request(i)), Bytes(record));
    EXPECT_EQ(static_cast<int64_t>((i + 1) * kSize), log.readPos);
    log.SetSent();
  }
  const int64_t end = log.readPos;
  if (c.formatError) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // it stops every later read too
      std::unique_ptr<Error> error = Thrown([&] { log.ReadNext(record); });
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(2, error->type);
      EXPECT_EQ(kFormatMessage, error->message);
    }
  } else {
    EXPECT_FALSE(log.ReadNext(record));
    EXPECT_FALSE(log.ReadNext(record)) << "the same stretch is scanned again";
  }
  EXPECT_EQ(end, log.readPos);

  std::string expected;
  for (size_t i = 0; i < c.sentAfter.size(); ++i)
    expected += RecordBytes(c.sentAfter[i], Request(i));
  EXPECT_EQ(expected + c.trailing, ReadFile(jobs()));
}

const ScanCase kScanCases[] = {
    {"EmptyFile", {}, "", {}, false, {}},
    {"SentUnsentSentUnsent", {1, 0, 1, 0}, "", {1, 3}, false, {1, 1, 1, 1}},
    {"AllSent", {1, 1}, "", {}, false, {1, 1}},
    {"ByteTwoStopsAfterTheUnsentBeforeIt", {0, 1, 0, 2, 0}, "", {0, 2}, true, {1, 1, 1, 2, 0}},
    {"HighByteIsNoValidMark", {0x80}, "", {}, true, {0x80}},
    {"TrailingHundredBytesAreTheEnd",
     {0, 0, 0},
     std::string(100, '\0'),
     {0, 1, 2},
     false,
     {1, 1, 1}},
    {"RecordOneByteShortIsTheEndEvenWithABadMark",
     {0},
     "\x02" + std::string(2047, 'x'),
     {0},
     false,
     {1}},
};

INSTANTIATE_TEST_SUITE_P(Files, JobLogScanTest, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Building records ---------------------------------------------------------

struct FillCase {
  const char* name;
  size_t length;  // of a text of 'x' bytes
  bool fits;
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class JobLogFillTest : public testing::TestWithParam<FillCase> {};

// A record is zeroed whole, even over an earlier request's bytes; a text
// without room for its NUL is refused and leaves nothing of itself behind.
TEST_P(JobLogFillTest, FillZeroesTheRecordAndStoresOnlyWholeTexts) {
  const FillCase& c = GetParam();
  const std::string text(c.length, 'x');
  JobLog::Record record;
  memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(c.fits, JobLog::Fill(record, text));
  EXPECT_EQ(c.fits ? RecordBytes(0, text) : std::string(kSize, '\0'), Bytes(record));
}

INSTANTIATE_TEST_SUITE_P(Lengths, JobLogFillTest,
                         testing::Values(FillCase{"Empty", 0, true}, FillCase{"Short", 6, true},
                                         FillCase{"Longest", 2047, true},
                                         FillCase{"NoRoomForTheNul", 2048, false},
                                         FillCase{"FarTooLong", 5000, false}),
                         [](const testing::TestParamInfo<FillCase>& info) {
                           return std::string(info.param.name);
                         });

// Withdrawals share the file with the jobs: a record taken (sent byte 1)
// whose text is a "DEL" line is returned by the tolerant scan until its text
// is emptied; the strict scan of older readers passes over it as taken; and
// the search for a stored job looks at unsent jobs only.
TEST_F(JobLogTest, AWithdrawalIsScannedUntilWithdrawnAndOlderReadersPassOverIt) {
  WriteFile(jobs(), RecordBytes(0, "ACC\t1\talice\n") + RecordBytes(1, "ACC\t2\tbob\n") +
                        RecordBytes(1, "DEL\t1\talice\n") + RecordBytes(0, "ACC\t3\tcarol\n"));
  JobLog log;
  log.Open(jobs());
  JobLog::Record record;
  bool damaged = true;
  std::vector<std::string> seen;
  while (log.ReadNext(record, damaged)) {
    EXPECT_FALSE(damaged);
    seen.push_back(std::string(JobLog::Text(record)) +
                   (JobLog::IsWithdrawal(record) ? " (withdrawal)" : ""));
  }
  EXPECT_EQ((std::vector<std::string>{"ACC\t1\talice\n", "DEL\t1\talice\n (withdrawal)",
                                      "ACC\t3\tcarol\n"}),
            seen);

  log.SetWithdrawnAt(2 * kSize);
  EXPECT_EQ(RecordBytes(1, std::string(1, '\0') + "EL\t1\talice\n"),
            ReadFile(jobs()).substr(2 * kSize, kSize));
  log.readPos = 0;
  seen.clear();
  while (log.ReadNext(record, damaged)) seen.push_back(JobLog::Text(record));
  EXPECT_EQ((std::vector<std::string>{"ACC\t1\talice\n", "ACC\t3\tcarol\n"}), seen);

  // The strict scan (as every older reader): jobs only.
  JobLog older;
  WriteFile(dir / "old.log", RecordBytes(1, "DEL\t1\talice\n") + RecordBytes(0, "ACC\t4\n"));
  older.Open(dir / "old.log");
  ASSERT_TRUE(older.ReadNext(record));
  EXPECT_EQ("ACC\t4\n", JobLog::Text(record));

  const auto byName = [](const char* name) {
    return [name](const JobLog::Record& r) { return strstr(r.text, name) != nullptr; };
  };
  EXPECT_EQ(0, log.FindUnsent(byName("alice"), -1));
  EXPECT_EQ(-1, log.FindUnsent(byName("alice"), 0)) << "the record left out, and no other";
  EXPECT_EQ(-1, log.FindUnsent(byName("bob"), -1)) << "taken already";
  EXPECT_EQ(3 * static_cast<int64_t>(kSize), log.FindUnsent(byName("carol"), -1));
}

TEST_F(JobLogTest, LongestTextIsStoredWithItsNulInTheLastByte) {
  const std::string text = "ACC\t" + std::string(2042, 'y') + "\n";
  ASSERT_EQ(2047u, text.size());
  JobLog log;
  log.Open(jobs());
  log.Save(Filled(text));
  const std::string content = ReadFile(jobs());
  ASSERT_EQ(kSize, content.size());
  EXPECT_EQ('\0', content[0]);
  EXPECT_EQ(text, content.substr(1, 2047));
  EXPECT_EQ('\0', content[2048]);

  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(text, JobLog::Text(record));
}

TEST_F(JobLogTest, TextOfADamagedRecordWithoutNulStopsAtTheRecordsEnd) {
  JobLog::Record record;
  record.sent = 0;
  memset(record.text, 'z', sizeof record.text);
  EXPECT_EQ(std::string(2048, 'z'), JobLog::Text(record));
}

// ---- Marking, appending and deleting -------------------------------------------

TEST_F(JobLogTest, SaveBetweenReadNextAndSetSentDoesNotMoveTheMark) {
  JobLog log;
  log.Open(jobs());
  log.Save(Filled(Request(0)));
  log.Save(Filled(Request(1)));
  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(Request(0), JobLog::Text(record));

  log.Save(Filled(Request(2)));  // another thread stores a job meanwhile
  log.SetSent();
  EXPECT_EQ(RecordBytes(1, Request(0)) + RecordBytes(0, Request(1)) + RecordBytes(0, Request(2)),
            ReadFile(jobs()));

  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(Request(1), JobLog::Text(record));
  log.SetSent();
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(Request(2), JobLog::Text(record));
  log.SetSent();
  EXPECT_FALSE(log.ReadNext(record));
  EXPECT_EQ(RecordBytes(1, Request(0)) + RecordBytes(1, Request(1)) + RecordBytes(1, Request(2)),
            ReadFile(jobs()));
}

TEST_F(JobLogTest, PackDeletesTheFileAndTheNextFileIsReadFromItsStart) {
  JobLog log;
  log.Open(jobs());
  log.Save(Filled(Request(0)));
  log.Save(Filled(Request(1)));
  JobLog::Record record;
  ASSERT_TRUE(log.ReadNext(record));
  ASSERT_TRUE(log.ReadNext(record));
  ASSERT_EQ(static_cast<int64_t>(2 * kSize), log.readPos);

  log.Pack();
  EXPECT_FALSE(FileExists(jobs()));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(0, log.readPos);
  log.Pack();  // nothing left to close or delete: not an error

  log.Open(jobs());
  log.Save(Filled(Request(7)));
  ASSERT_TRUE(log.ReadNext(record));
  EXPECT_EQ(Request(7), JobLog::Text(record));
  EXPECT_EQ(static_cast<int64_t>(kSize), log.readPos);
}

// A record cut short (a crash or a full disk in the middle of a Save) is the
// end of the file for readers; the next Save writes over it, so that the
// records after it are still read on the record grid.
TEST_F(JobLogTest, SaveAfterATruncatedRecordKeepsLaterRecordsReadable) {
  const std::string whole = RecordBytes(0, Request(0)) + RecordBytes(0, Request(1));
  WriteFile(jobs(), whole + RecordBytes(0, Request(9)).substr(0, 100));
  JobLog log;
  log.Open(jobs());
  log.Save(Filled(Request(2)));
  EXPECT_EQ(whole + RecordBytes(0, Request(2)), ReadFile(jobs()));
  JobLog::Record record;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(log.ReadNext(record));
    EXPECT_EQ(Request(i), JobLog::Text(record));
  }
  EXPECT_FALSE(log.ReadNext(record));
}

// ---- Failures -------------------------------------------------------------------

// A link in the jobs file's place, dangling or not, is never followed: root
// would create or write the file it points to.
TEST_F(JobLogTest, ALinkInPlaceOfTheFileIsRefused) {
  const std::string target = dir / "elsewhere";
  ASSERT_EQ(0, symlink(target.c_str(), jobs().c_str()));
  JobLog log;
  std::unique_ptr<Error> error = Thrown([&] { log.Open(jobs()); });
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("_tfsopen", error->function);
  EXPECT_EQ(ELOOP, error->code);
  EXPECT_FALSE(FileExists(target)) << "the dangling link was followed";
  WriteFile(target, "kept");
  error = Thrown([&] { log.Open(jobs()); });
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("kept", ReadFile(target));
}

TEST_F(JobLogTest, OpenInAMissingDirectoryThrowsAndKeepsTheOpenStream) {
  JobLog log;
  log.Open(jobs());
  const std::string missing = dir / "missing/jobs.log";
  std::unique_ptr<Error> error = Thrown([&] { log.Open(missing); });
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(1, error->type);
  EXPECT_EQ("_tfsopen", error->function);
  EXPECT_EQ("JobLog::Open", error->caller);
  EXPECT_EQ(ENOENT, error->code);
  EXPECT_FALSE(FileExists(missing));

  ASSERT_TRUE(log.IsOpen());
  EXPECT_EQ(jobs(), log.path);
  log.Save(Filled(Request(0)));
  EXPECT_EQ(RecordBytes(0, Request(0)), ReadFile(jobs()));
}

enum class Operation { kSave, kRead, kReadNext, kSetSent };

struct FaultCase {
  const char* name;
  const char* target;  // opened first unless empty; "jobs" is a fresh file
  int64_t readPos;
  Operation operation;
  const char* function;
  const char* caller;
  int code;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class JobLogFaultTest : public JobLogTest, public testing::WithParamInterface<FaultCase> {};

// Each failure names its call and caller with the call's own error number,
// and leaves readPos as it was.
TEST_P(JobLogFaultTest, FailureThrowsTheCallsError) {
  const FaultCase& c = GetParam();
  JobLog log;
  if (c.target[0] != '\0') {
    const std::string target = strcmp(c.target, "jobs") == 0 ? jobs() : c.target;
    log.Open(target);
  }
  log.readPos = c.readPos;
  JobLog::Record record = Filled(Request(0));
  std::unique_ptr<Error> error = Thrown([&] {
    switch (c.operation) {
      case Operation::kSave:
        log.Save(record);
        break;
      case Operation::kRead:
        log.Read(record);
        break;
      case Operation::kReadNext:
        log.ReadNext(record);
        break;
      case Operation::kSetSent:
        log.SetSent();
        break;
    }
  });
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(c.function, error->function);
  EXPECT_EQ(c.caller, error->caller);
  EXPECT_EQ(c.code, error->code) << strerror(static_cast<int>(error->code));
  EXPECT_EQ(c.readPos, log.readPos);
}

const FaultCase kFaultCases[] = {
    {"SaveOnAFullDisk", "/dev/full", 0, Operation::kSave, "fflush", "JobLog::Save", ENOSPC},
    {"SetSentOnAFullDisk", "/dev/full", 2049, Operation::kSetSent, "fflush", "JobLog::SetSent",
     ENOSPC},
    // /dev/null takes every write but cannot be synchronised.
    {"SaveNotDurable", "/dev/null", 0, Operation::kSave, "fdatasync", "JobLog::Save", EINVAL},
    {"SetSentNotDurable", "/dev/null", 2049, Operation::kSetSent, "fdatasync", "JobLog::SetSent",
     EINVAL},
    {"SetSentWithoutARecordRead", "jobs", 0, Operation::kSetSent, "fseek", "JobLog::SetSent",
     EINVAL},
    {"ReadNextFromANegativePosition", "jobs", -1, Operation::kReadNext, "fseek", "JobLog::SetPos",
     EINVAL},
    {"SaveWhenClosed", "", 0, Operation::kSave, "fseek(SEEK_END)", "JobLog::Save", EBADF},
    {"ReadWhenClosed", "", 0, Operation::kRead, "fread", "JobLog::Read", EBADF},
    {"ReadNextWhenClosed", "", 0, Operation::kReadNext, "fseek", "JobLog::SetPos", EBADF},
    {"SetSentWhenClosed", "", 2049, Operation::kSetSent, "fseek", "JobLog::SetSent", EBADF},
};

INSTANTIATE_TEST_SUITE_P(Calls, JobLogFaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// Runs `work` on a thread of its own on which every fsync fails with EIO
// (fdatasync, the records' sync, is left alone): a seccomp filter, the
// kernel's way to fail one system call for one thread.
template <typename Work>
void WithFailingFsync(Work work) {
  std::thread([&] {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // seccomp_data.nr
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    ASSERT_EQ(0, prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    ASSERT_EQ(0, prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program));
    work();
  }).join();
}

// The directory entry of a new file, and its removal, are synchronised: a
// failing directory sync must show, not pass unnoticed.
TEST_F(JobLogTest, CreationAndDeletionSynchroniseTheDirectory) {
  JobLog log;
  std::unique_ptr<Error> error;
  WithFailingFsync([&] { error = Thrown([&] { log.Open(jobs()); }); });
  ASSERT_NE(nullptr, error) << "Open did not synchronise the directory";
  EXPECT_EQ("fsync", error->function);
  EXPECT_EQ("JobLog::SyncDirectory", error->caller);
  EXPECT_EQ(EIO, error->code);
  EXPECT_FALSE(log.IsOpen());

  log.Open(jobs());
  log.Save(Filled(Request(0)));
  WithFailingFsync([&] { error = Thrown([&] { log.Pack(); }); });
  ASSERT_NE(nullptr, error) << "Pack did not synchronise the directory";
  EXPECT_EQ("fsync", error->function);
  EXPECT_FALSE(FileExists(jobs()));
  EXPECT_EQ(0, log.readPos);
}

}  // namespace
