/*
 * Keeps workstations, accounts, prices and charges in one SQLite database. The constructor opens
 * the file and brings its schema up to date; after that each query takes a kept statement from
 * Prepare, binds and steps it through a Statement, and leaves it reset for the next use. Writes
 * made of several statements open an Own, which joins the caller's transaction or makes one for
 * the call. A user's balance is stored, not summed from the charges, so InsertCharge and
 * WithdrawCharge change both in the same transaction. SQLite errors in these calls surface as
 * StorageError.
 */
#include "SqliteStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvserver {

namespace {

// Each entry brings the schema from its index to the next version; entries
// are never edited once shipped, only appended.
const char* const kMigrations[] = {
    // 1: the first schema.
    "CREATE TABLE workstations(id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL UNIQUE,"
    " registered INTEGER NOT NULL, last_seen INTEGER NOT NULL);"
    "CREATE TABLE users(name TEXT PRIMARY KEY, quota INTEGER NOT NULL DEFAULT -1,"
    " balance INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE groups(name TEXT PRIMARY KEY, quota INTEGER NOT NULL DEFAULT -1);"
    "CREATE TABLE members(user TEXT NOT NULL, grp TEXT NOT NULL, PRIMARY KEY(user, grp));"
    "CREATE TABLE prices(printer TEXT PRIMARY KEY, per_page INTEGER NOT NULL,"
    " per_copy INTEGER NOT NULL);"
    "CREATE TABLE charges(id INTEGER PRIMARY KEY AUTOINCREMENT, workstation INTEGER NOT NULL,"
    " print_job TEXT NOT NULL, fingerprint TEXT NOT NULL, user TEXT NOT NULL,"
    " printer TEXT NOT NULL, host TEXT NOT NULL, title TEXT NOT NULL, pages INTEGER NOT NULL,"
    " copies INTEGER NOT NULL, offline INTEGER NOT NULL, charged INTEGER NOT NULL,"
    " amount INTEGER NOT NULL, status INTEGER NOT NULL, message TEXT NOT NULL,"
    " time INTEGER NOT NULL, withdrawn INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX charges_job ON charges(print_job, workstation);"
    "CREATE INDEX charges_user_time ON charges(user, time);"
    "CREATE INDEX charges_time ON charges(time);",
};
// The array's length is the schema version, so appending an entry is enough to make Migrate run it
// on older databases.
const int kLatest = sizeof kMigrations / sizeof kMigrations[0];

// How long a statement waits for another process's lock before it fails.
const int kBusyTimeoutMs = 5000;

}  // namespace

// A kept prepared statement, bound and stepped by one caller; reset and
// cleared of its bindings when the caller is done, on every path.
class SqliteStorage::Statement {
 public:
  Statement(SqliteStorage& owner, sqlite3_stmt* stmt) : owner_(owner), stmt_(stmt) {}
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // The source keeps its pointer, and its destructor resets the statement too. So move a Statement
  // only before it is bound or stepped, as in the return from Prepare.
  Statement(Statement&& other) noexcept : owner_(other.owner_), stmt_(other.stmt_) {}

  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone by the time
    // of Step. The explicit size keeps zero bytes inside the text.
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // Returns true while there is a row.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Fail throws on every path, so Step needs no return here.
    owner_.Fail(sqlite3_sql(stmt_));
  }
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    // The pointer is fetched before the size, the order SQLite asks for, and is valid only until
    // the next step or reset; hence the copy. A NULL column gives an empty string.
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) owner_.Fail("bind");
  }
  SqliteStorage& owner_;
  sqlite3_stmt* stmt_;
};

namespace {

// Makes a call outside Begin/Commit one transaction of its own, so that an
// administration call of several statements is all or nothing.
class Own {
 public:
  // Autocommit is on only while no transaction is open, so mine_ is true just when this object has
  // to begin one. In a nested call, such as InsertCharge calling Credit, the inner Own does
  // nothing and the outer transaction decides.
  explicit Own(Storage& storage, sqlite3* db)
      : storage_(storage), mine_(sqlite3_get_autocommit(db)) {
    if (mine_) storage_.Begin();
  }
  ~Own() {
    if (mine_) storage_.Rollback();
  }
  void Done() {
    // mine_ is cleared only after the commit succeeds: if Commit throws, the destructor still
    // rolls back. Leaving a scope without Done, by return or exception, undoes the work.
    if (mine_) storage_.Commit();
    mine_ = false;
  }

 private:
  Storage& storage_;
  bool mine_;
};

}  // namespace

SqliteStorage::SqliteStorage(const std::string& path) {
  // Create the file with the server's own restrictive mode before SQLite
  // opens it; the -wal and -shm files take the main file's permissions.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StorageError("cannot open " + path + ": " + strerror(errno));
  close(fd);
  // Without SQLITE_OPEN_CREATE, SQLite uses the file made above; an empty file is a valid new
  // database. NOMUTEX drops the connection's own locking, so two threads must not use this object
  // at the same time.
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which carries the better message and has to be
    // closed; sqlite3_close accepts null.
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw StorageError("cannot open " + path + ": " + why);
  }
  try {
    // Set first, because the change to WAL and the migration may themselves meet another process's
    // lock.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit, so a committed charge survives a power cut;
    // NORMAL could lose the latest commits.
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
    Migrate();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the statements Migrate prepared and
    // the connection are released here. Statements go first: sqlite3_close refuses while one
    // remains.
    for (auto& kept : statements_) sqlite3_finalize(kept.second);
    sqlite3_close(db_);
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  for (auto& kept : statements_) sqlite3_finalize(kept.second);
  sqlite3_close(db_);
}

int SqliteStorage::LatestVersion() { return kLatest; }

// The connection's message describes its latest failed call, so call this before anything else
// uses db_.
void SqliteStorage::Fail(const char* what) {
  throw StorageError(std::string("sqlite: ") + sqlite3_errmsg(db_) + " (" + what + ")");
}

// Runs text holding several statements, as the migrations do; Prepare would compile only the first
// of them.
void SqliteStorage::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string why = error ? error : "unknown error";
    sqlite3_free(error);
    throw StorageError("sqlite: " + why);
  }
}

// Each SQL text is compiled once and shared by its later callers. Two live Statements of the same
// text would therefore step and bind one sqlite3_stmt, so finish with one before asking for it
// again. Values belong in bindings: SQL built with values in it would add an entry for each value.
SqliteStorage::Statement SqliteStorage::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Statement(*this, found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail(sql);
  statements_[sql] = stmt;
  return Statement(*this, stmt);
}

void SqliteStorage::Migrate() {
  // The write lock is taken before the version is read. When two processes start together, the
  // second waits, then finds the schema already current and does not repeat the migration.
  Exec("BEGIN IMMEDIATE");
  try {
    Exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    int version = SchemaVersion();
    if (version > kLatest) {
      throw StorageError("the database's schema version " + std::to_string(version) +
                         " is newer than this program's " + std::to_string(kLatest));
    }
    // A version is also the index of the next entry: a new database reads 0, runs kMigrations[0]
    // and ends at 1. Tables and version number commit together, so a failure halfway leaves the
    // old schema with its old number.
    for (; version < kLatest; ++version) Exec(kMigrations[version]);
    Exec("DELETE FROM schema_version");
    Prepare("INSERT INTO schema_version(version) VALUES(?)").Bind(1, int64_t{kLatest}).Run();
    Exec("COMMIT");
  } catch (...) {
    // The result is ignored so that the first error is the one reported.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int SqliteStorage::SchemaVersion() {
  auto st = Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  return st.Step() ? static_cast<int>(st.Int(0)) : 0;
}

// IMMEDIATE takes the write lock at once: a transaction that only later
// tried to write could meet another process's lock with no way to wait.
void SqliteStorage::Begin() { Exec("BEGIN IMMEDIATE"); }

// A COMMIT that fails may leave the transaction open; the caller then has to call Rollback before
// the next Begin.
void SqliteStorage::Commit() { Exec("COMMIT"); }

void SqliteStorage::Rollback() noexcept {
  // Some errors, such as a full disk, make SQLite roll back by itself. The test skips a second
  // ROLLBACK then, and makes the call harmless when no transaction is open.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Returns the same id for a host at each registration; only last_seen moves.
int64_t SqliteStorage::RegisterWorkstation(const std::string& host, int64_t now) {
  Own own(*this, db_);
  // 0 stands for an unknown host; AUTOINCREMENT ids start at 1.
  int64_t id = 0;
  {
    auto known = Prepare("SELECT id FROM workstations WHERE host = ?");
    known.Bind(1, host);
    if (known.Step()) id = known.Int(0);
  }
  // Looked up before inserting: an upsert would use up an id at every
  // registration, and the agent keeps only 32 bits of it.
  if (id != 0) {
    Prepare("UPDATE workstations SET last_seen = ? WHERE id = ?").Bind(1, now).Bind(2, id).Run();
  } else {
    Prepare("INSERT INTO workstations(host, registered, last_seen) VALUES(?1, ?2, ?2)")
        .Bind(1, host)
        .Bind(2, now)
        .Run();
    id = sqlite3_last_insert_rowid(db_);
  }
  own.Done();
  return id;
}

namespace {
// ReadCharge reads these by position: a column added or moved here must change its numbers there
// too.
const char kChargeColumns[] =
    "id, workstation, print_job, fingerprint, user, printer, host, title, pages, copies,"
    " offline, charged, amount, status, message, time, withdrawn";
}  // namespace

template <class S>
static Charge ReadCharge(S& st) {
  Charge c;
  c.id = st.Int(0);
  c.workstation = st.Int(1);
  c.printJobId = st.Text(2);
  c.fingerprint = st.Text(3);
  c.user = st.Text(4);
  c.printer = st.Text(5);
  c.host = st.Text(6);
  c.title = st.Text(7);
  c.pages = st.Int(8);
  c.copies = st.Int(9);
  c.offline = st.Int(10) != 0;
  c.charged = st.Int(11);
  c.amount = st.Int(12);
  c.status = static_cast<int>(st.Int(13));
  c.message = st.Text(14);
  c.time = st.Int(15);
  c.withdrawn = st.Int(16) != 0;
  return c;
}

// Returns the newest match; notBefore itself still counts. Withdrawn charges match as well, so the
// caller must look at found.withdrawn if it matters. `found` is left alone when the result is
// false.
bool SqliteStorage::FindCharge(int64_t workstation, const std::string& printJobId,
                               const std::string& fingerprint, int64_t notBefore, Charge& found) {
  static const std::string sql = std::string("SELECT ") + kChargeColumns +
                                 " FROM charges WHERE print_job = ? AND workstation = ?"
                                 " AND fingerprint = ? AND time >= ? ORDER BY id DESC LIMIT 1";
  auto st = Prepare(sql.c_str());
  st.Bind(1, printJobId).Bind(2, workstation).Bind(3, fingerprint).Bind(4, notBefore);
  if (!st.Step()) return false;
  found = ReadCharge(st);
  return true;
}

// An unknown user is no error: the account keeps its default quota and balance, and may still have
// groups, since members needs no row in users.
Account SqliteStorage::GetAccount(const std::string& user) {
  Account account;
  account.user = user;
  auto st = Prepare("SELECT quota, balance FROM users WHERE name = ?");
  st.Bind(1, user);
  if (st.Step()) {
    account.quota = st.Int(0);
    account.balance = st.Int(1);
  }
  // The LEFT JOIN keeps groups that have members but no row in groups; they get quota -1, the same
  // as the column's default.
  auto groups = Prepare(
      "SELECT m.grp, COALESCE(g.quota, -1) FROM members m LEFT JOIN groups g ON g.name = m.grp"
      " WHERE m.user = ? ORDER BY m.grp");
  groups.Bind(1, user);
  while (groups.Step()) account.groups.push_back({groups.Text(0), groups.Int(1)});
  return account;
}

// Sums `charged` from `since` on, that second included. Withdrawn charges drop out, which gives
// their pages back to the quota; COALESCE turns the NULL sum of no rows into 0.
int64_t SqliteStorage::PagesUsed(const std::string& user, int64_t since) {
  auto st = Prepare(
      "SELECT COALESCE(SUM(charged), 0) FROM charges WHERE user = ? AND time >= ?"
      " AND withdrawn = 0");
  st.Bind(1, user).Bind(2, since);
  return st.Step() ? st.Int(0) : 0;
}

// Counts by present membership, not membership at the time of printing: a user with 40 pages since
// `since` adds all 40 to a group on joining and takes them away on leaving.
int64_t SqliteStorage::GroupPagesUsed(const std::string& group, int64_t since) {
  auto st = Prepare(
      "SELECT COALESCE(SUM(c.charged), 0) FROM charges c JOIN members m ON m.user = c.user"
      " WHERE m.grp = ? AND c.time >= ? AND c.withdrawn = 0");
  st.Bind(1, group).Bind(2, since);
  return st.Step() ? st.Int(0) : 0;
}

// A printer without a row gets the default PrinterPrice under its name, so the caller cannot tell
// it from one priced at those defaults.
PrinterPrice SqliteStorage::GetPrice(const std::string& printer) {
  PrinterPrice price;
  price.printer = printer;
  auto st = Prepare("SELECT per_page, per_copy FROM prices WHERE printer = ?");
  st.Bind(1, printer);
  if (st.Step()) {
    price.perPage = st.Int(0);
    price.perCopy = st.Int(1);
  }
  return price;
}

int64_t SqliteStorage::InsertCharge(const Charge& c) {
  Own own(*this, db_);
  Prepare(
      "INSERT INTO charges(workstation, print_job, fingerprint, user, printer, host, title,"
      " pages, copies, offline, charged, amount, status, message, time, withdrawn)"
      " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
      .Bind(1, c.workstation)
      .Bind(2, c.printJobId)
      .Bind(3, c.fingerprint)
      .Bind(4, c.user)
      .Bind(5, c.printer)
      .Bind(6, c.host)
      .Bind(7, c.title)
      .Bind(8, c.pages)
      .Bind(9, c.copies)
      .Bind(10, int64_t{c.offline})
      .Bind(11, c.charged)
      .Bind(12, c.amount)
      .Bind(13, int64_t{c.status})
      .Bind(14, c.message)
      .Bind(15, c.time)
      .Bind(16, int64_t{c.withdrawn})
      .Run();
  // Read before Credit, which may insert a row into users and so change the last rowid.
  int64_t id = sqlite3_last_insert_rowid(db_);
  // The amount is taken off the balance: 150 becomes a credit of -150. A zero amount is skipped,
  // so a free job creates no row in users.
  if (c.amount != 0) Credit(c.user, -c.amount);
  own.Done();
  return id;
}

// Undoes the newest matching charge that has status 0 and is not yet withdrawn. The row stays,
// marked, and its amount goes back: a charge of 150 is credited as +150. Marking it keeps a
// repeated call from refunding the same row twice; the repeat takes an older match or returns
// false.
bool SqliteStorage::WithdrawCharge(const std::string& printJobId, const std::string& user,
                                   const std::string& printer, const std::string& host) {
  Own own(*this, db_);
  auto st = Prepare(
      "SELECT id, amount FROM charges WHERE print_job = ? AND user = ? AND printer = ?"
      " AND host = ? AND status = 0 AND withdrawn = 0 ORDER BY id DESC LIMIT 1");
  st.Bind(1, printJobId).Bind(2, user).Bind(3, printer).Bind(4, host);
  // Nothing has been written yet; if this call began the transaction, Own rolls it back.
  if (!st.Step()) return false;
  int64_t id = st.Int(0), amount = st.Int(1);
  Prepare("UPDATE charges SET withdrawn = 1 WHERE id = ?").Bind(1, id).Run();
  if (amount != 0) Credit(user, amount);
  own.Done();
  return true;
}

// Touches only the quota: an existing balance is kept, and a new user starts with the schema's
// balance of 0.
void SqliteStorage::SetUserQuota(const std::string& user, int64_t pages) {
  Prepare(
      "INSERT INTO users(name, quota) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET quota = ?2")
      .Bind(1, user)
      .Bind(2, pages)
      .Run();
}

void SqliteStorage::SetGroupQuota(const std::string& group, int64_t pages) {
  Prepare(
      "INSERT INTO groups(name, quota) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET quota = ?2")
      .Bind(1, group)
      .Bind(2, pages)
      .Run();
}

// Repeating a call changes nothing: a duplicate insert is ignored and deleting an absent member
// removes no row. Neither the user nor the group needs to exist in its own table.
void SqliteStorage::SetMember(const std::string& user, const std::string& group, bool member) {
  auto st = Prepare(member ? "INSERT OR IGNORE INTO members(user, grp) VALUES(?, ?)"
                           : "DELETE FROM members WHERE user = ? AND grp = ?");
  st.Bind(1, user).Bind(2, group).Run();
}

void SqliteStorage::SetPrice(const PrinterPrice& price) {
  Prepare(
      "INSERT INTO prices(printer, per_page, per_copy) VALUES(?1, ?2, ?3)"
      " ON CONFLICT(printer) DO UPDATE SET per_page = ?2, per_copy = ?3")
      .Bind(1, price.printer)
      .Bind(2, price.perPage)
      .Bind(3, price.perCopy)
      .Run();
}

// Adds to the balance and returns the new one; a negative amount is a debit, and nothing here
// stops the balance from going below zero. With 500 stored, -150 returns 350; a user without a row
// starts at the amount itself. The addition happens inside the SQL, so no stale balance is written
// back.
int64_t SqliteStorage::Credit(const std::string& user, int64_t amount) {
  Own own(*this, db_);
  Prepare(
      "INSERT INTO users(name, balance) VALUES(?1, ?2)"
      " ON CONFLICT(name) DO UPDATE SET balance = balance + ?2")
      .Bind(1, user)
      .Bind(2, amount)
      .Run();
  auto st = Prepare("SELECT balance FROM users WHERE name = ?");
  st.Bind(1, user);
  int64_t balance = st.Step() ? st.Int(0) : 0;
  own.Done();
  return balance;
}

// The UNION also lists users known only as members, each name once. Someone who appears only in
// charges is not listed.
std::vector<Account> SqliteStorage::Users() {
  std::vector<std::string> names;
  auto st = Prepare("SELECT name FROM users UNION SELECT user FROM members ORDER BY 1");
  while (st.Step()) names.push_back(st.Text(0));
  std::vector<Account> users;
  for (const auto& name : names) users.push_back(GetAccount(name));
  return users;
}

// A group exists here if it has a quota row or at least one member, so a group without members is
// listed with an empty list.
std::vector<GroupInfo> SqliteStorage::Groups() {
  std::vector<GroupInfo> groups;
  auto st = Prepare(
      "SELECT n.name, COALESCE(g.quota, -1) FROM (SELECT name FROM groups UNION"
      " SELECT grp FROM members) n LEFT JOIN groups g ON g.name = n.name ORDER BY n.name");
  while (st.Step()) groups.push_back({st.Text(0), st.Int(1), {}});
  for (auto& group : groups) {
    // The same kept statement serves each group: the Statement's destructor resets it at the end
    // of each turn, before it is bound again.
    auto members = Prepare("SELECT user FROM members WHERE grp = ? ORDER BY user");
    members.Bind(1, group.name);
    while (members.Step()) group.members.push_back(members.Text(0));
  }
  return groups;
}

std::vector<PrinterPrice> SqliteStorage::Prices() {
  std::vector<PrinterPrice> prices;
  auto st = Prepare("SELECT printer, per_page, per_copy FROM prices ORDER BY printer");
  while (st.Step()) prices.push_back({st.Text(0), st.Int(1), st.Int(2)});
  return prices;
}

// One row per name and day for charges from `from` up to but not including `to`. Days are UTC:
// time 86399 falls on 1970-01-01, 86400 on 1970-01-02. In the group report a charge counts once
// for each group its user is in now, so the groups may add up to more than was printed, and users
// without a group are missing.
std::vector<ReportRow> SqliteStorage::Report(ReportBy by, int64_t from, int64_t to) {
  static const char* const kSql[] = {
      "SELECT c.user, strftime('%Y-%m-%d', c.time, 'unixepoch') AS day, COUNT(*),"
      " SUM(c.charged), SUM(c.amount) FROM charges c WHERE c.time >= ? AND c.time < ?"
      " AND c.status = 0 AND c.withdrawn = 0 GROUP BY 1, 2 ORDER BY 1, 2",
      "SELECT m.grp, strftime('%Y-%m-%d', c.time, 'unixepoch') AS day, COUNT(*),"
      " SUM(c.charged), SUM(c.amount) FROM charges c JOIN members m ON m.user = c.user"
      " WHERE c.time >= ? AND c.time < ? AND c.status = 0 AND c.withdrawn = 0"
      " GROUP BY 1, 2 ORDER BY 1, 2",
      "SELECT c.printer, strftime('%Y-%m-%d', c.time, 'unixepoch') AS day, COUNT(*),"
      " SUM(c.charged), SUM(c.amount) FROM charges c WHERE c.time >= ? AND c.time < ?"
      " AND c.status = 0 AND c.withdrawn = 0 GROUP BY 1, 2 ORDER BY 1, 2",
  };
  // The enum's value is the index, so kSql must keep the order of ReportBy: user, group, printer.
  auto st = Prepare(kSql[static_cast<int>(by)]);
  st.Bind(1, from).Bind(2, to);
  std::vector<ReportRow> rows;
  while (st.Step()) rows.push_back({st.Text(0), st.Text(1), st.Int(2), st.Int(3), st.Int(4)});
  return rows;
}

// Unlike Report, this lists charges of any status, withdrawn ones included, in the order they were
// inserted; `to` is again excluded.
std::vector<Charge> SqliteStorage::Charges(int64_t from, int64_t to) {
  static const std::string sql = std::string("SELECT ") + kChargeColumns +
                                 " FROM charges WHERE time >= ? AND time < ? ORDER BY id";
  auto st = Prepare(sql.c_str());
  st.Bind(1, from).Bind(2, to);
  std::vector<Charge> charges;
  while (st.Step()) charges.push_back(ReadCharge(st));
  return charges;
}

}  // namespace kvserver
