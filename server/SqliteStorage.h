#pragma once

#include <sqlite3.h>

#include <map>
#include <string>

#include "Storage.h"

namespace kvserver {

// The store in one SQLite file: write-ahead log with synchronous=FULL, so a
// returned Commit has reached the disk; schema versions in the table
// schema_version, migrated forward by the constructor. The file is created
// with mode 0600 (the server's alone). Contract and threads as Storage.
class SqliteStorage : public Storage {
 public:
  // Opens (creating when missing) the database at `path`. Throws StorageError.
  explicit SqliteStorage(const std::string& path);
  ~SqliteStorage() override;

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
  class Statement;
  // The prepared statement for `sql`, made once and kept; reset for reuse.
  Statement Prepare(const char* sql);
  void Exec(const char* sql);
  void Migrate();
  [[noreturn]] void Fail(const char* what);

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace kvserver
