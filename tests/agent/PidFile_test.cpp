// The pid file and its lock on real files: two holders in one process are
// two open files, which flock keeps apart just as it keeps two agents apart.
#include "PidFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Error.h"
#include "TempDir.h"

namespace {

class PidFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir / "kolvaneclient.pid"; }
  TempDir dir;
};

TEST_F(PidFileTest, FirstLockCreatesTheFileReadableByAllWhateverTheUmask) {
  const mode_t previous = umask(077);  // as a careful administrator's shell
  PidFile file;
  const bool locked = file.Lock(path().c_str());
  umask(previous);
  ASSERT_TRUE(locked);
  file.Write(4242);
  EXPECT_EQ("4242\n", ReadFile(path()));
  file.Write(17);  // a shorter pid leaves nothing of the longer one
  EXPECT_EQ("17\n", ReadFile(path()));
  struct stat status;
  ASSERT_EQ(0, stat(path().c_str(), &status));
  EXPECT_EQ(0644u, status.st_mode & 07777);
}

TEST_F(PidFileTest, SecondLockIsRefusedWithTheHoldersPidAndLeavesTheFileAlone) {
  PidFile running;
  ASSERT_TRUE(running.Lock(path().c_str()));
  running.Write(31337);
  PidFile second;
  EXPECT_FALSE(second.Lock(path().c_str()));
  EXPECT_EQ("31337", second.Holder());
  EXPECT_EQ("31337\n", ReadFile(path()));
}

TEST_F(PidFileTest, HolderIsEmptyWhileTheFileNamesNoPid) {
  PidFile running;
  ASSERT_TRUE(running.Lock(path().c_str()));
  PidFile second;
  EXPECT_FALSE(second.Lock(path().c_str()));
  EXPECT_EQ("", second.Holder());
}

TEST_F(PidFileTest, FileOfAHolderThatHasGoneIsTakenOver) {
  WriteFile(path(), "99999\n");
  {
    PidFile gone;
    ASSERT_TRUE(gone.Lock(path().c_str()));
  }
  PidFile next;
  ASSERT_TRUE(next.Lock(path().c_str()));
  next.Write(7);
  EXPECT_EQ("7\n", ReadFile(path()));
}

// The detached agent is a forked child: it keeps the lock after the process
// that took it has let go, until it ends itself.
TEST_F(PidFileTest, LockTakenBeforeForkIsHeldByTheChildAlone) {
  std::unique_ptr<PidFile> parent(new PidFile);
  ASSERT_TRUE(parent->Lock(path().c_str()));
  int release[2];
  ASSERT_EQ(0, pipe(release));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    char byte;
    // Holds the inherited lock until the test closes the pipe.
    _exit(read(release[0], &byte, 1) == 0 ? 0 : 1);
  }
  close(release[0]);
  parent.reset();
  PidFile other;
  EXPECT_FALSE(other.Lock(path().c_str())) << "the child lost the lock with its parent";
  close(release[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(other.Lock(path().c_str()));
}

TEST_F(PidFileTest, FileThatCannotBeOpenedThrowsOpen) {
  PidFile file;
  try {
    file.Lock((dir / "missing/kolvaneclient.pid").c_str());
    FAIL() << "no Error thrown";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("open", error->function);
    EXPECT_EQ("PidFile::Lock", error->caller);
    EXPECT_EQ(ENOENT, error->code);
  }
}

}  // namespace
