// The agent's lock and pid file on real files: two holders in one process
// are two open files, which flock keeps apart just as it keeps two agents
// apart.
#include "PidFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "Error.h"
#include "TempDir.h"

namespace {

class PidFileTest : public ::testing::Test {
 protected:
  std::string lockDir() const { return dir / "kolvane"; }
  std::string lock() const { return dir / "kolvane/kolvaneclient.lock"; }
  std::string pid() const { return dir / "kolvaneclient.pid"; }
  static mode_t Mode(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  TempDir dir;
};

TEST_F(PidFileTest, LockIsRootsAlonePidFileIsReadableByAllWhateverTheUmask) {
  const mode_t previous = umask(0);  // as a careless administrator's shell
  PidFile file;
  const bool locked = file.Lock(lock().c_str(), pid().c_str());
  umask(previous);
  ASSERT_TRUE(locked);
  file.Write(4242);
  EXPECT_EQ("4242\n", ReadFile(lock()));
  EXPECT_EQ("4242\n", ReadFile(pid()));
  file.Write(17);  // a shorter pid leaves nothing of the longer one
  EXPECT_EQ("17\n", ReadFile(lock()));
  EXPECT_EQ("17\n", ReadFile(pid()));
  EXPECT_EQ(0700u, Mode(lockDir()));
  EXPECT_EQ(0600u, Mode(lock()));
  EXPECT_EQ(0644u, Mode(pid()));
  EXPECT_FALSE(FileExists(pid() + ".new"));
}

TEST_F(PidFileTest, SecondLockIsRefusedWithTheHoldersPidAndLeavesTheFilesAlone) {
  PidFile running;
  ASSERT_TRUE(running.Lock(lock().c_str(), pid().c_str()));
  running.Write(31337);
  PidFile second;
  EXPECT_FALSE(second.Lock(lock().c_str(), pid().c_str()));
  EXPECT_EQ("31337", second.Holder());
  EXPECT_EQ("31337\n", ReadFile(lock()));
  EXPECT_EQ("31337\n", ReadFile(pid()));
}

TEST_F(PidFileTest, HolderIsEmptyWhileTheFileNamesNoPid) {
  PidFile running;
  ASSERT_TRUE(running.Lock(lock().c_str(), pid().c_str()));
  PidFile second;
  EXPECT_FALSE(second.Lock(lock().c_str(), pid().c_str()));
  EXPECT_EQ("", second.Holder());
}

TEST_F(PidFileTest, FileOfAHolderThatHasGoneIsTakenOver) {
  ASSERT_EQ(0, mkdir(lockDir().c_str(), 0700));
  WriteFile(lock(), "99999\n");
  {
    PidFile gone;
    ASSERT_TRUE(gone.Lock(lock().c_str(), pid().c_str()));
  }
  PidFile next;
  ASSERT_TRUE(next.Lock(lock().c_str(), pid().c_str()));
  next.Write(7);
  EXPECT_EQ("7\n", ReadFile(lock()));
}

// What any user can do to the pid file, and what a service manager does to
// it after a start it counts as failed: neither lets a second agent in nor
// keeps the first one out.
TEST_F(PidFileTest, ThePidFileHasNoSayInTheLock) {
  WriteFile(pid(), "1\n");
  const int other = open(pid().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_SH | LOCK_NB));
  PidFile running;
  ASSERT_TRUE(running.Lock(lock().c_str(), pid().c_str()))
      << "a reader's shared lock on the pid file kept the agent out";
  running.Write(31337);
  close(other);
  ASSERT_EQ(0, unlink(pid().c_str()));
  PidFile second;
  EXPECT_FALSE(second.Lock(lock().c_str(), pid().c_str()))
      << "a removed pid file let a second agent in";
  EXPECT_EQ("31337", second.Holder());
}

// The lock's directory is used only as root's own: missing, it is made;
// looser, it is mended; a link or a file in its place is refused.
TEST_F(PidFileTest, TheLockDirectoryIsUsedOnlyAsAPrivateDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> prepare;
    bool usable;
  };
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"open to all", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0777); },
       true},
      {"a link to another directory",
       [](const std::string& d, const std::string& e) {
         mkdir(e.c_str(), 0700);
         EXPECT_EQ(0, symlink(e.c_str(), d.c_str()));
       },
       false},
      {"a file", [](const std::string& d, const std::string&) { WriteFile(d, ""); }, false},
  };
  for (const Case& c : cases) {
    TempDir base;
    const std::string d = base / "kolvane";
    c.prepare(d, base / "elsewhere");
    PidFile file;
    try {
      EXPECT_EQ(c.usable, file.Lock((d + "/kolvaneclient.lock").c_str(),
                                    (base / "kolvaneclient.pid").c_str()))
          << c.name;
      EXPECT_EQ(0700u, Mode(d)) << c.name;
    } catch (Error* thrown) {
      std::unique_ptr<Error> error(thrown);
      EXPECT_FALSE(c.usable) << c.name << ": " << error->message;
      EXPECT_FALSE(FileExists(base / "elsewhere/kolvaneclient.lock")) << c.name;
    }
  }
}

// The detached agent is a forked child: it keeps the lock after the process
// that took it has let go, until it ends itself.
TEST_F(PidFileTest, LockTakenBeforeForkIsHeldByTheChildAlone) {
  std::unique_ptr<PidFile> parent(new PidFile);
  ASSERT_TRUE(parent->Lock(lock().c_str(), pid().c_str()));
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
  EXPECT_FALSE(other.Lock(lock().c_str(), pid().c_str())) << "the child lost the lock with its parent";
  close(release[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(other.Lock(lock().c_str(), pid().c_str()));
}

TEST_F(PidFileTest, FilesThatCannotBeOpenedThrow) {
  struct Case {
    const char* name;
    std::string lockPath;
    const char* function;
    int code;
  };
  ASSERT_EQ(0, mkdir(lockDir().c_str(), 0700));
  ASSERT_EQ(0, symlink((dir / "target").c_str(), lock().c_str()));
  const Case cases[] = {
      {"directory's parent missing", dir / "missing/kolvane/kolvaneclient.lock", "mkdir", ENOENT},
      {"lock file a link", lock(), "open", ELOOP},
  };
  for (const Case& c : cases) {
    PidFile file;
    try {
      file.Lock(c.lockPath.c_str(), pid().c_str());
      ADD_FAILURE() << c.name << ": no Error thrown";
    } catch (Error* thrown) {
      std::unique_ptr<Error> error(thrown);
      EXPECT_EQ(c.function, error->function) << c.name;
      EXPECT_EQ("PidFile::Lock", error->caller) << c.name;
      EXPECT_EQ(c.code, error->code) << c.name;
    }
  }
  EXPECT_FALSE(FileExists(dir / "target"));
}

}  // namespace
