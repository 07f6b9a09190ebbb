// The private PostgreSQL cluster the storage tests run on: it must really
// be a durable server reachable only through its own socket, and leave
// nothing running or on disk behind it.
#include "PgCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

pid_t PostmasterPid(const std::string& dir) {
  std::ifstream pidFile(dir + "/data/postmaster.pid");
  pid_t pid = -1;
  pidFile >> pid;
  return pid;
}

TEST(PgCluster, ServesADurableDatabaseOnItsOwnSocketOnly) {
  PgCluster cluster;
  cluster.CreateDatabase("accounts");
  cluster.Execute("accounts", "CREATE TABLE t (n integer)");
  cluster.Execute("accounts", "INSERT INTO t VALUES (41), (1)");
  EXPECT_EQ("42", cluster.Query("accounts", "SELECT sum(n) FROM t"));
  EXPECT_EQ("on", cluster.Query("accounts", "SHOW fsync"));
  EXPECT_EQ("", cluster.Query("accounts", "SHOW listen_addresses"));
  EXPECT_TRUE(Exists(cluster.directory() + "/.s.PGSQL.5432"));

  // Nothing on the loopback's PostgreSQL port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5432);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(fd);
}

TEST(PgCluster, ReportsAFailedStatement) {
  PgCluster cluster;
  EXPECT_THROW(cluster.Execute("postgres", "SELECT * FROM no_such_table"), std::runtime_error);
  EXPECT_THROW(cluster.Query("no_such_database", "SELECT 1"), std::runtime_error);
}

TEST(PgCluster, LeavesNothingRunningNorOnDisk) {
  std::string dir;
  pid_t postmaster = -1;
  {
    PgCluster cluster;
    dir = cluster.directory();
    postmaster = PostmasterPid(dir);
    ASSERT_GT(postmaster, 0);
    ASSERT_EQ(0, kill(postmaster, 0));
  }
  EXPECT_FALSE(Exists(dir));
  // Reaped, its pid names no process any more.
  EXPECT_NE(0, kill(postmaster, 0));
  EXPECT_EQ(ESRCH, errno);
}

// A test process that dies without its destructors (a crash, a time-out's
// kill) takes its server with it instead of leaving it running.
TEST(PgCluster, DiesWithACrashedTest) {
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    std::string dir;
    pid_t postmaster = -1;
    try {
      PgCluster* leaked = new PgCluster;
      dir = leaked->directory();
      postmaster = PostmasterPid(dir);
    } catch (...) {
    }
    const std::string report = std::to_string(postmaster) + " " + dir;
    if (write(pipeFds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  char buffer[256] = {};
  const ssize_t got = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_GT(got, 0);
  std::istringstream report(buffer);
  pid_t postmaster = -1;
  std::string dir;
  report >> postmaster >> dir;
  ASSERT_GT(postmaster, 0) << "the child could not start its cluster";
  // Not our child: watched through a pidfd, which becomes readable when the
  // process ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, postmaster, 0));
  bool ended = pidfd < 0 && errno == ESRCH;
  if (pidfd >= 0) {
    struct pollfd wait = {pidfd, POLLIN, 0};
    ended = poll(&wait, 1, 30000) == 1;
    close(pidfd);
  }
  EXPECT_TRUE(ended) << "the postmaster outlived its test";
  const std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(command.c_str()));
}

}  // namespace
