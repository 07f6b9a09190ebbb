// The events log on real files: naming, rotation, entry format, modes, and
// standard error attached to generation 0.
#include "ErrorLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Error.h"
#include "TempDir.h"

namespace {

std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// While it lives, no new descriptor can be opened, as when a flood of
// connections has filled the process's table: the limit is lowered to the
// lowest free descriptor.
class DescriptorTableFull {
 public:
  DescriptorTableFull() {
    // UndefinedBehaviorSanitizer checks an object's type the first time
    // through a pipe of its own, which a full table refuses: it meets the
    // Error type here first.
    delete new Error(1, "warm-up", "warm-up");
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &full);
  }
  ~DescriptorTableFull() { setrlimit(RLIMIT_NOFILE, &saved); }
  DescriptorTableFull(const DescriptorTableFull&) = delete;
  DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

 private:
  struct rlimit saved;
};

class ErrorLogTest : public testing::Test {
 protected:
  std::string base() const { return dir / "events.log"; }
  std::string generation(int n) const { return dir / ("events_" + std::to_string(n) + ".log"); }

  TempDir dir;
};

TEST_F(ErrorLogTest, FirstOpenCreatesGenerationZeroWithRestrictedModeDespiteNoUmask) {
  const mode_t previous = umask(0);  // as the detached agent runs
  {
    ErrorLog log;
    log.Open(base());
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(generation(0), log.currentPath);
  }
  umask(previous);
  struct stat status;
  ASSERT_EQ(0, stat(generation(0).c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 07777);
  EXPECT_FALSE(FileExists(base())) << "the configured path itself is never written";
  EXPECT_FALSE(FileExists(generation(1)));
}

TEST_F(ErrorLogTest, OpenShiftsTenGenerationsAndDropsTheOldest) {
  for (int n = 0; n <= 9; ++n) WriteFile(generation(n), "g" + std::to_string(n));
  ErrorLog log;
  log.Open(base());
  EXPECT_EQ("", ReadFile(generation(0)));
  for (int n = 1; n <= 9; ++n) EXPECT_EQ("g" + std::to_string(n - 1), ReadFile(generation(n)));
}

TEST_F(ErrorLogTest, ThreeStartsLeaveGenerationsTwoOneZero) {
  for (const char* run : {"first", "second", "third"}) {
    ErrorLog log;
    log.Open(base());
    log.Save(run);
  }
  EXPECT_NE(std::string::npos, ReadFile(generation(2)).find("\tfirst\n"));
  EXPECT_NE(std::string::npos, ReadFile(generation(1)).find("\tsecond\n"));
  EXPECT_NE(std::string::npos, ReadFile(generation(0)).find("\tthird\n"));
}

TEST_F(ErrorLogTest, EntryIsStampTabTextLineFeedWithOneStampForManyLines) {
  ErrorLog log;
  log.Open(base());
  log.Save("one line");
  log.Save("first\nsecond\n");
  log.Save(CString(std::string("up to\0here", 10)));
  const std::string content = ReadFile(generation(0));
  const std::regex layout(
      "\\d{4}-\\d\\d-\\d\\d \\(\\d\\d:\\d\\d:\\d\\d\\)\tone line\n"
      "\\d{4}-\\d\\d-\\d\\d \\(\\d\\d:\\d\\d:\\d\\d\\)\tfirst\nsecond\n\n"
      "\\d{4}-\\d\\d-\\d\\d \\(\\d\\d:\\d\\d:\\d\\d\\)\tup to\n");
  EXPECT_TRUE(std::regex_match(content, layout)) << content;
}

TEST_F(ErrorLogTest, EveryThousandCountedEntriesStartANewGeneration) {
  ErrorLog log;
  log.Open(base());
  for (int i = 1; i <= 1000; ++i) log.Save(std::to_string(i));
  EXPECT_EQ(1000u, Lines(ReadFile(generation(0))).size());
  EXPECT_FALSE(FileExists(generation(1)));

  log.Save("1001");  // triggers the rotation and opens the new generation
  ASSERT_EQ(1000u, Lines(ReadFile(generation(1))).size());
  std::vector<std::string> current = Lines(ReadFile(generation(0)));
  ASSERT_EQ(1u, current.size());
  EXPECT_NE(std::string::npos, current[0].find("\t1001"));

  // Later generations take 1001: the triggering entry is not counted.
  for (int i = 1002; i <= 2001; ++i) log.Save(std::to_string(i));
  EXPECT_EQ(1001u, Lines(ReadFile(generation(0))).size());
  log.Save("2002");
  EXPECT_EQ(1001u, Lines(ReadFile(generation(1))).size());
  current = Lines(ReadFile(generation(0)));
  ASSERT_EQ(1u, current.size());
  EXPECT_NE(std::string::npos, current[0].find("\t2002"));
}

TEST_F(ErrorLogTest, GenerationZeroNeverPassesTheSizeBound) {
  ErrorLog log;
  log.maxBytes = 4096;
  log.Open(base());
  const std::string text(100, 'x');
  for (int i = 0; i < 100; ++i) log.Save(text);   // entries
  for (int i = 0; i < 100; ++i) log.NoteTrace(128);  // trace lines count too
  for (int n = 0; n <= 3; ++n) {
    struct stat status;
    ASSERT_EQ(0, stat(generation(n).c_str(), &status)) << "generation " << n;
    EXPECT_LE(static_cast<size_t>(status.st_size), log.maxBytes) << "generation " << n;
  }
  EXPECT_EQ(0, log.lineCount % 1000) << "a size rotation restarts the entry count";
}

TEST_F(ErrorLogTest, StandardErrorGoesToGenerationZeroAndNeverToADestroyedLog) {
  std::streambuf* before = std::cerr.rdbuf();
  std::streambuf* attached = nullptr;
  {
    ErrorLog log;
    log.Open(base());
    attached = std::cerr.rdbuf();
    std::cerr << "a trace line" << std::endl;
    EXPECT_EQ("a trace line\n", ReadFile(generation(0)));
  }
  EXPECT_NE(attached, std::cerr.rdbuf());
  EXPECT_EQ(before, std::cerr.rdbuf());
  std::cerr << "" << std::flush;  // must not touch the destroyed buffer
}

TEST_F(ErrorLogTest, OpenInAMissingDirectoryThrowsFileOpen) {
  ErrorLog log;
  try {
    log.Open(dir / "missing/events.log");
    FAIL() << "no Error thrown";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("file.open", error->function);
    EXPECT_EQ("ErrorLog::Open", error->caller);
    EXPECT_EQ(ENOENT, error->code);
  }
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(FileExists(dir / "missing")) << "no directory is created";
}

// The generations shift only once the new one is open: a rotation that
// cannot open it leaves every old generation in place, writes on into the
// current one, tries again at the next entry and reports its failure once.
TEST_F(ErrorLogTest, RotationThatCannotOpenTheNewGenerationKeepsEveryGeneration) {
  for (int n = 0; n <= 9; ++n) WriteFile(generation(n), "g" + std::to_string(n) + "\n");
  ErrorLog log;
  log.Open(base());
  log.Save("before");
  log.lineCount = ErrorLog::kEntriesPerGeneration;  // the next entry rotates

  int failures = 0;
  {
    DescriptorTableFull full;
    for (int i = 0; i < 5; ++i) {
      log.Save("during " + std::to_string(i));
      if (Error* failure = log.TakeRotationFailure()) {
        std::unique_ptr<Error> error(failure);
        ++failures;
        EXPECT_EQ("file.open", error->function);
        EXPECT_EQ(EMFILE, error->code);
      }
    }
  }
  EXPECT_EQ(1, failures) << "a lasting failure is reported once";
  for (int n = 1; n <= 9; ++n)
    EXPECT_EQ("g" + std::to_string(n - 1) + "\n", ReadFile(generation(n))) << "generation " << n;
  std::vector<std::string> current = Lines(ReadFile(generation(0)));
  ASSERT_EQ(6u, current.size());
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(std::string::npos, current[i + 1].find("\tduring " + std::to_string(i)));
  EXPECT_FALSE(FileExists(dir / "events_new.log"));

  // Once descriptors are free again, the delayed rotation happens.
  log.Save("after");
  EXPECT_EQ(6u, Lines(ReadFile(generation(1))).size());
  current = Lines(ReadFile(generation(0)));
  ASSERT_EQ(1u, current.size());
  EXPECT_NE(std::string::npos, current[0].find("\tafter"));
  EXPECT_EQ("g7\n", ReadFile(generation(9)));
}

// A descriptor that follows the log (the detached agent's standard error)
// writes into generation 0, also after a rotation, and stays close-on-exec.
TEST_F(ErrorLogTest, FollowingDescriptorWritesIntoTheCurrentGeneration) {
  ErrorLog log;
  log.Open(base());
  const int target = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  log.FollowWithDescriptor(target);
  ASSERT_EQ(6, write(target, "first\n", 6));
  log.lineCount = ErrorLog::kEntriesPerGeneration;
  log.Save("rotates");
  ASSERT_EQ(7, write(target, "second\n", 7));
  EXPECT_EQ("first\n", ReadFile(generation(1)));
  const std::string current = ReadFile(generation(0));
  EXPECT_NE(std::string::npos, current.find("\trotates\nsecond\n")) << current;
  EXPECT_NE(0, fcntl(target, F_GETFD) & FD_CLOEXEC);
  close(target);
}

}  // namespace
