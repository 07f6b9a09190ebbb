#pragma once

#include <sys/types.h>

#include <string>

// A private PostgreSQL cluster for one test process, made with Debian's
// postgresql 15 programs: initdb and the server run as the postgres user (initdb
// refuses root) on a fresh directory under /tmp; the server listens only on
// a unix socket in that directory (no TCP), with fsync on, so a test sees the
// durability a site gets. Every step is bounded in time: a program that
// overruns is killed and the constructor throws std::runtime_error with the
// server's log. The destructor stops the server (immediate shutdown,
// bounded) and removes the directory; a crashing test takes the server with
// it. Used by one thread; one or more per process.
class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Creates a database owned by the cluster's superuser; throws on failure.
  void CreateDatabase(const std::string& name);
  // A libpq connection string for `database` over the private socket.
  std::string ConnectionString(const std::string& database) const;
  // Runs one SQL command as the superuser on `database`; throws on failure.
  void Execute(const std::string& database, const std::string& sql);
  // Runs one query and returns the first column of its first row ("" when
  // there is none); throws on failure.
  std::string Query(const std::string& database, const std::string& sql);
  // A connection string for the database named after `key` in one cluster
  // this process shares (started at the first call, stopped at exit or with
  // the process), the database created at the key's first use: a storage
  // test's directory maps to its own database, reopened by the same key.
  static std::string SharedDatabase(const std::string& key);

  // The server's log so far (for a failing test's message).
  std::string Log() const;
  const std::string& directory() const { return dir_; }

 private:
  void Start();
  void Stop();

  std::string dir_;
  pid_t postmaster_ = -1;
};
