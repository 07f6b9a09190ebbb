#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvserver {

// Any failure of the store: the database cannot be opened, a statement or a
// commit fails, the schema is newer than this program knows. The message says
// what failed, with the engine's own text.
class StorageError : public std::runtime_error {
 public:
  explicit StorageError(const std::string& what) : std::runtime_error(what) {}
};

// Money is kept in integer minor units (cents) everywhere: no rounding ever
// happens inside the store. Times are Unix seconds (UTC), passed in by the
// caller so that tests and the period arithmetic control the clock.

// What a printer costs: per page printed (pages x copies) and per copy made.
struct PrinterPrice {
  std::string printer;
  int64_t perPage = 0;
  int64_t perCopy = 0;
};

// One job's charge, as stored: the job's facts, the answer the workstation
// was given, and what was taken from the user's quota and balance (both 0
// for a refused job, whose row is kept so that a second arrival of the same
// job is given the same answer).
struct Charge {
  int64_t id = 0;           // set by InsertCharge: the job identifier in the answer
  int64_t workstation = 0;  // registration id of the workstation that sent it
  std::string printJobId;   // the print system's job id, as the hook sent it
  std::string fingerprint;  // of the job's fields other than the offline flag
  std::string user;
  std::string printer;
  std::string host;
  std::string title;
  int64_t pages = 0;  // as the hook counted them, one copy
  int64_t copies = 1;
  bool offline = false;    // replayed from the workstation's offline file
  int64_t charged = 0;     // pages taken from the quotas: pages x copies, or 0
  int64_t amount = 0;      // minor units taken from the balance, or 0
  int status = 0;          // the answer's status
  std::string message;     // the answer's message
  int64_t time = 0;        // when it was charged
  bool withdrawn = false;  // returned by a deletion
};

// A user as the quota check needs it. A user the store has never heard of
// reads as: no quota, balance 0, no groups.
struct Account {
  std::string user;
  int64_t quota = -1;   // pages per period, -1 for none
  int64_t balance = 0;  // minor units; may be negative after offline jobs
  struct Group {
    std::string name;
    int64_t quota = -1;  // pages per period for all members together, -1 none
  };
  std::vector<Group> groups;
};

struct GroupInfo {
  std::string name;
  int64_t quota = -1;
  std::vector<std::string> members;
};

// One line of the usage report: jobs, pages (x copies) and money charged
// (refused and withdrawn jobs excluded) for one key on one UTC day.
struct ReportRow {
  std::string key;  // the user, group or printer
  std::string day;  // "YYYY-MM-DD", UTC
  int64_t jobs = 0;
  int64_t pages = 0;
  int64_t amount = 0;
};
enum class ReportBy { kUser, kGroup, kPrinter };

// The accounting server's one store. Two engines implement it (SQLite, the
// default, and PostgreSQL); the server and the administration command speak
// only to this interface.
//
// Construction opens the database and brings its schema to the newest
// version this program knows, in one transaction; an engine's constructor
// throws StorageError when it cannot, or when the database's schema is newer
// than the program.
//
// Threads: an object is used by one thread at a time (the server's event
// loop thread; the administration command's main thread). Several processes
// may open the same database at once: the engine serialises their
// transactions, waiting a bounded time for a lock before it throws.
//
// Transactions: the server groups the requests of one event-loop round in
// one transaction: Begin, then any of the calls below, then Commit. Commit
// returns only once everything since Begin is durable (on disk, or in the
// engine's synced log); the server sends no answer before it returns. Any
// call may throw StorageError; the caller then calls Rollback, and nothing
// since Begin is kept. Every call made outside Begin/Commit is a transaction
// of its own, durable when the call returns.
class Storage {
 public:
  virtual ~Storage() = default;
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The schema version of the open database (after the constructor's
  // migrations: the newest this program knows).
  virtual int SchemaVersion() = 0;

  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // Never throws; harmless when no transaction is open.
  virtual void Rollback() noexcept = 0;

  // The workstation's registration id: the same for the same host name
  // every time (case as given), a new one (> 0) for a name not seen before.
  // A registration of a known name uses up no id: the agent keeps only 32
  // bits of it, so ids must stay as few as the workstations.
  virtual int64_t RegisterWorkstation(const std::string& host, int64_t now) = 0;

  // The charge for the same job already seen: same workstation, print-system
  // job id and fingerprint, charged at `notBefore` or later. Returns whether
  // there is one (the latest, in `found`).
  virtual bool FindCharge(int64_t workstation, const std::string& printJobId,
                          const std::string& fingerprint, int64_t notBefore, Charge& found) = 0;
  virtual Account GetAccount(const std::string& user) = 0;
  // Pages charged to `user` (or to all members of `group`) at `since` or
  // later, withdrawn charges left out.
  virtual int64_t PagesUsed(const std::string& user, int64_t since) = 0;
  virtual int64_t GroupPagesUsed(const std::string& group, int64_t since) = 0;
  // The printer's prices; an unknown printer costs nothing.
  virtual PrinterPrice GetPrice(const std::string& printer) = 0;
  // Stores the charge and takes its amount from the user's balance. Returns
  // the new charge's id (> 0).
  virtual int64_t InsertCharge(const Charge& charge) = 0;
  // Withdraws the latest accepted (status 0) charge of that job that is not
  // withdrawn yet, and gives its amount back to the balance. A deletion
  // carries no registration id, so the job is found by its print-system job
  // id, user, printer and host (the host the hook named). Returns false when
  // there is none.
  virtual bool WithdrawCharge(const std::string& printJobId, const std::string& user,
                              const std::string& printer, const std::string& host) = 0;

  // Administration.
  virtual void SetUserQuota(const std::string& user, int64_t pages) = 0;  // -1: none
  virtual void SetGroupQuota(const std::string& group, int64_t pages) = 0;
  virtual void SetMember(const std::string& user, const std::string& group, bool member) = 0;
  virtual void SetPrice(const PrinterPrice& price) = 0;
  // Adds `amount` (may be negative) to the balance; returns the new balance.
  virtual int64_t Credit(const std::string& user, int64_t amount) = 0;
  virtual std::vector<Account> Users() = 0;  // every user with a quota, balance or group
  virtual std::vector<GroupInfo> Groups() = 0;
  virtual std::vector<PrinterPrice> Prices() = 0;
  // Charges with time in [from, to), ordered by key, then day.
  virtual std::vector<ReportRow> Report(ReportBy by, int64_t from, int64_t to) = 0;
  // Every charge with time in [from, to), oldest first (refused and withdrawn
  // ones included).
  virtual std::vector<Charge> Charges(int64_t from, int64_t to) = 0;
};

}  // namespace kvserver
