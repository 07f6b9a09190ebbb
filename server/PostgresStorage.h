#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "Storage.h"

struct pg_conn;
struct pg_result;

namespace kvserver {

// The store in a PostgreSQL database (libpq), for sites that run several
// server instances behind one name on one database cluster. Schema versions
// live in the table schema_version and are migrated forward by the
// constructor, one opener at a time.
//
// Instances do not overcharge one another: every charging transaction (the
// duplicate search, the quota and balance reads, the charge, a withdrawal, a
// credit) first takes one cluster-wide advisory lock, held until its commit
// or rollback. The duplicate search and the quota sums are therefore made on
// what every other instance has committed, so the same job is charged once
// and a quota is never spent twice over. One lock a round, not one a job:
// the server charges a whole event-loop round in one transaction. A single
// lock also cannot deadlock, whatever order a round's jobs come in.
//
// Each session commits synchronously (synchronous_commit on): Commit returns
// once the server has flushed its log. Waits are bounded: a lock for
// kLockTimeoutSeconds, a statement for kStatementTimeoutSeconds, a
// connection for its connection string's connect_timeout (10 s when absent);
// past them the call throws StorageError. A lost connection (the cluster
// restarted, the session was ended) fails the call that meets it, and is
// re-made by Begin, or by the next call outside a transaction: a statement
// whose fate is unknown is never sent twice. Contract and threads as Storage.
class PostgresStorage : public Storage {
 public:
  static constexpr int kLockTimeoutSeconds = 10;
  static constexpr int kStatementTimeoutSeconds = 30;

  // Connects with the libpq connection string `conninfo` ("host=... dbname=
  // ...", or a postgresql:// URI) and migrates. Throws StorageError.
  explicit PostgresStorage(const std::string& conninfo);
  ~PostgresStorage() override;

  // The newest schema version this program knows.
  static int LatestVersion();

  int SchemaVersion() override;
  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  int64_t RegisterWorkstation(const std::string& host, int64_t now) override;
  bool FindCharge(int64_t workstation, const std::string& printJobId,
                  const std::string& fingerprint, int64_t notBefore, Charge& found) override;
  Account GetAccount(const std::string& user) override;
  int64_t PagesUsed(const std::string& user, int64_t since) override;
  int64_t GroupPagesUsed(const std::string& group, int64_t since) override;
  PrinterPrice GetPrice(const std::string& printer) override;
  int64_t InsertCharge(const Charge& charge) override;
  bool WithdrawCharge(const std::string& printJobId, const std::string& user,
                      const std::string& printer, const std::string& host) override;
  void SetUserQuota(const std::string& user, int64_t pages) override;
  void SetGroupQuota(const std::string& group, int64_t pages) override;
  void SetMember(const std::string& user, const std::string& group, bool member) override;
  void SetPrice(const PrinterPrice& price) override;
  int64_t Credit(const std::string& user, int64_t amount) override;
  std::vector<Account> Users() override;
  std::vector<GroupInfo> Groups() override;
  std::vector<PrinterPrice> Prices() override;
  std::vector<ReportRow> Report(ReportBy by, int64_t from, int64_t to) override;
  std::vector<Charge> Charges(int64_t from, int64_t to) override;

 private:
  class Result;
  class Scope;
  struct Closer {
    void operator()(pg_conn* connection) const;
  };

  void Connect();
  // Runs one statement with text parameters; throws StorageError.
  Result Exec(const char* sql, std::initializer_list<std::string> params = {});
  // Takes the charging lock once in the current transaction.
  void LockCharging();
  void Migrate();
  Account AccountOf(const std::string& user);
  // Adds to the balance (creating the user's row); returns the new balance.
  int64_t AddToBalance(const std::string& user, int64_t amount);
  static Charge ChargeAt(const Result& rows, int row);

  std::string conninfo_;
  std::unique_ptr<pg_conn, Closer> connection_;
  bool inTransaction_ = false;   // between Begin and Commit/Rollback
  bool chargingLocked_ = false;  // the advisory lock is held by this transaction
};

}  // namespace kvserver
