#include "PgCluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "WaitForChange.h"

namespace {

const char kBin[] = "/usr/lib/postgresql/15/bin/";
// initdb with its catalog, and a server's start and stop, take a few seconds
// on a loaded machine; a minute means something is wrong.
const int kStepMillis = 60000;

struct Account {
  uid_t uid;
  gid_t gid;
};

Account PostgresAccount() {
  struct passwd* entry = getpwnam("postgres");
  if (entry == nullptr) throw std::runtime_error("no postgres user: install postgresql");
  return {entry->pw_uid, entry->pw_gid};
}

// Waits for `pid` at most `millis`, through a pidfd so the wait sleeps;
// kills and reaps it on overrun. Returns its wait status, or -1 on overrun.
int WaitBounded(pid_t pid, int millis) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = true;
  if (pidfd >= 0) {
    struct pollfd wait = {pidfd, POLLIN, 0};
    int ready;
    do ready = poll(&wait, 1, millis);
    while (ready < 0 && errno == EINTR);
    exited = ready > 0;
    close(pidfd);
  }
  if (!exited) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exited ? status : -1;
}

// Starts a postgresql program as the postgres user with its output appended
// to `logPath`; it is killed if this process dies. Returns its pid.
pid_t SpawnAsPostgres(const std::vector<std::string>& args, const std::string& logPath) {
  const Account account = PostgresAccount();
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("open " + logPath + ": " + strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(log);
    throw std::runtime_error("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The parent-death
    // signal is set after the change of user, which clears it.
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0)
      _exit(126);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log);
  return pid;
}

// Runs a postgresql program to its end; throws unless it exits 0 in time.
void RunAsPostgres(const std::vector<std::string>& args, const std::string& logPath) {
  const int status = WaitBounded(SpawnAsPostgres(args, logPath), kStepMillis);
  if (status < 0) throw std::runtime_error(args[0] + " overran its time and was killed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed (status " + std::to_string(status) + ")");
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

PgCluster::PgCluster() {
  char pattern[] = "/tmp/kvpg.XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  dir_ = pattern;
  const Account account = PostgresAccount();
  if (chown(dir_.c_str(), account.uid, account.gid) != 0)
    throw std::runtime_error("chown " + dir_ + ": " + strerror(errno));
  try {
    Start();
  } catch (const std::exception& error) {
    const std::string message = std::string(error.what()) + "\n" + Log();
    Stop();
    throw std::runtime_error(message);
  }
}

PgCluster::~PgCluster() { Stop(); }

void PgCluster::Start() {
  const std::string bin = kBin;
  // The catalog is written without syncing: a machine crash during a test
  // loses the whole temporary cluster anyway; the running server syncs.
  RunAsPostgres({bin + "initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "--no-sync",
                 "--locale=C", "-E", "UTF8"},
                dir_ + "/initdb.log");
  // The postmaster runs as this process's own child rather than through
  // pg_ctl, so it dies with a test that crashes (its parent-death signal)
  // instead of outliving it. No TCP listener; the socket in the test's
  // directory.
  postmaster_ =
      SpawnAsPostgres({bin + "postgres", "-D", dir_ + "/data", "-k", dir_, "-c",
                       "listen_addresses=", "-c", "fsync=on", "-c", "synchronous_commit=on", "-c",
                       "max_connections=40", "-c", "shared_buffers=16MB"},
                      dir_ + "/server.log");
  // The postmaster marks its pid file "ready" once it accepts connections,
  // and removes it when it stops.
  const std::string pidFile = dir_ + "/data/postmaster.pid";
  bool exited = false;
  const bool ready = kvwatch::WaitForChange(
      {dir_ + "/data"},
      [&] {
        int status;
        if (waitpid(postmaster_, &status, WNOHANG) == postmaster_) exited = true;
        std::istringstream lines(ReadWhole(pidFile));
        std::string line;
        for (int i = 0; i < 8 && std::getline(lines, line); ++i) {
        }
        return exited || line.compare(0, 5, "ready") == 0;
      },
      kStepMillis);
  if (exited) postmaster_ = -1;
  if (!ready || exited) throw std::runtime_error("the PostgreSQL server did not start");
}

void PgCluster::Stop() {
  if (postmaster_ > 0) {
    // SIGQUIT is PostgreSQL's immediate shutdown: the tests' data are thrown
    // away, nothing needs a checkpoint.
    kill(postmaster_, SIGQUIT);
    WaitBounded(postmaster_, kStepMillis / 2);
    postmaster_ = -1;
  }
  if (dir_.empty()) return;
  const std::string command = "rm -rf '" + dir_ + "'";
  if (system(command.c_str()) != 0) { /* a leftover directory under /tmp is harmless */
  }
  dir_.clear();
}

std::string PgCluster::ConnectionString(const std::string& database) const {
  return "host=" + dir_ + " user=postgres dbname=" + database + " connect_timeout=10";
}

void PgCluster::Execute(const std::string& database, const std::string& sql) {
  Query(database, sql);
}

std::string PgCluster::Query(const std::string& database, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
      PQconnectdb(ConnectionString(database).c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error("connect: " + std::string(PQerrorMessage(connection.get())));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                       &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
  if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) return "";
  return PQgetvalue(result.get(), 0, 0);
}

std::string PgCluster::SharedDatabase(const std::string& key) {
  static std::unique_ptr<PgCluster> shared;
  static std::set<std::string> made;
  if (!shared) shared = std::make_unique<PgCluster>();
  // Database names are identifiers: the key becomes a hash of itself.
  const std::string name = "kv" + std::to_string(std::hash<std::string>()(key));
  if (made.insert(name).second) shared->CreateDatabase(name);
  return shared->ConnectionString(name);
}

void PgCluster::CreateDatabase(const std::string& name) {
  Execute("postgres", "CREATE DATABASE \"" + name + "\"");
}

std::string PgCluster::Log() const {
  return ReadWhole(dir_ + "/initdb.log") + ReadWhole(dir_ + "/server.log");
}
