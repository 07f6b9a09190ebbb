/*
 * Keeps users, groups, prices and charges in PostgreSQL by turning calls into SQL that goes
 * through Exec, which throws StorageError on failure. Construction connects and migrates before
 * any other call can run. A method that needs several statements or the charging lock opens a
 * Scope, which joins the caller's transaction or makes one of its own. The flags inTransaction_
 * and chargingLocked_ tie this together: the first decides whether Exec may reconnect, the second
 * whether the lock must still be taken. A balance therefore changes in the same transaction as the
 * charge or withdrawal behind it.
 */
#include "PostgresStorage.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

namespace kvserver {

namespace {

// Advisory lock keys of this program (the first of the two-key form names
// the program, the second the purpose), apart from whatever else the
// cluster's other users lock.
const char kLockProgram[] = "1802269284";  // "kvld" read as a 32-bit number
// Differs from the charging key, so a migration and a charging round do not wait for each other
// here.
const char kMigrationLock[] = "1";
// Instances exclude one another only while they use the same pair of keys; with a changed value,
// old and new programs running side by side would charge at the same time.
const char kChargingLock[] = "2";

// Each entry moves the schema one version forward; never edit one that has
// shipped, add the next.
const char* const kMigrations[] = {
    // 1: the first schema.
    "CREATE TABLE workstations (id bigserial PRIMARY KEY, host text NOT NULL UNIQUE,"
    "  registered bigint NOT NULL);"
    "CREATE TABLE users (name text PRIMARY KEY, quota bigint NOT NULL DEFAULT -1,"
    "  balance bigint NOT NULL DEFAULT 0);"
    "CREATE TABLE groups (name text PRIMARY KEY, quota bigint NOT NULL DEFAULT -1);"
    "CREATE TABLE members (user_name text NOT NULL, group_name text NOT NULL,"
    "  PRIMARY KEY (user_name, group_name));"
    "CREATE TABLE prices (printer text PRIMARY KEY, per_page bigint NOT NULL,"
    "  per_copy bigint NOT NULL);"
    "CREATE TABLE charges (id bigserial PRIMARY KEY, workstation bigint NOT NULL,"
    "  print_job_id text NOT NULL, fingerprint text NOT NULL, user_name text NOT NULL,"
    "  printer text NOT NULL, host text NOT NULL, title text NOT NULL, pages bigint NOT NULL,"
    "  copies bigint NOT NULL, offline boolean NOT NULL, charged bigint NOT NULL,"
    "  amount bigint NOT NULL, status integer NOT NULL, message text NOT NULL,"
    "  time bigint NOT NULL, withdrawn boolean NOT NULL DEFAULT false);"
    "CREATE INDEX charges_job ON charges (workstation, print_job_id, fingerprint, time);"
    "CREATE INDEX charges_user ON charges (user_name, time);"
    "CREATE INDEX charges_time ON charges (time);"
    "CREATE INDEX charges_deletion ON charges (print_job_id, user_name, printer, host);",
};

// Text that holds no number gives 0, and so does SQL null, which libpq hands out as an empty
// string. Where null matters, ask Result::Null first.
int64_t ToInt(const char* text) { return std::strtoll(text, nullptr, 10); }

std::string Text(int64_t value) { return std::to_string(value); }

// ChargeAt reads these columns by position, from id at 0 to withdrawn at 16, so a change of order
// here needs the same change there.
const char kChargeColumns[] =
    "id, workstation, print_job_id, fingerprint, user_name, printer, host, title, pages, copies,"
    " offline, charged, amount, status, message, time, withdrawn";

}  // namespace

// One statement's result, cleared on every path.
class PostgresStorage::Result {
 public:
  // Takes ownership, even of a null result: libpq reports null as a fatal error, so Ok() is false,
  // and PQclear ignores it.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  // The source is left null, so that one PGresult is not cleared twice.
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  // Lets a variable take a second query's result, as RegisterWorkstation does; the old result is
  // cleared first.
  Result& operator=(Result&& other) noexcept {
    if (this != &other) {
      PQclear(result_);
      result_ = other.result_;
      other.result_ = nullptr;
    }
    return *this;
  }

  int Rows() const { return PQntuples(result_); }
  // The copy into a string outlives this Result, while libpq's own pointer dies with PQclear.
  std::string Get(int row, int column) const { return PQgetvalue(result_, row, column); }
  int64_t Int(int row, int column) const { return ToInt(PQgetvalue(result_, row, column)); }
  // Results come in text format, where a boolean is the letter t or f.
  bool Bool(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }
  bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // The server's command tag, by which Commit tells a real COMMIT from one answered with ROLLBACK.
  std::string Command() const { return PQcmdStatus(result_); }
  bool Ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

 private:
  PGresult* result_;
};

// A call made outside Begin/Commit is a transaction of its own: this opens
// it, and rolls it back unless Done() committed it.
class PostgresStorage::Scope {
 public:
  // own_ is settled before Begin sets inTransaction_. When a transaction is already open, the
  // Scope stays passive and the outer Commit or Rollback decides about the work.
  explicit Scope(PostgresStorage& store) : store_(store), own_(!store.inTransaction_) {
    if (own_) store_.Begin();
  }
  // Reached without Done(), usually because a statement threw, an own transaction is undone here.
  // After Done() the flag is already false and nothing happens.
  ~Scope() {
    if (own_ && store_.inTransaction_) store_.Rollback();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  void Done() {
    if (own_) store_.Commit();
  }

 private:
  PostgresStorage& store_;
  const bool own_;
};

void PostgresStorage::Closer::operator()(pg_conn* connection) const { PQfinish(connection); }

PostgresStorage::PostgresStorage(const std::string& conninfo) : conninfo_(conninfo) {
  Connect();
  Migrate();
}

// An open transaction is given up, not committed; connection_ then closes the session through
// Closer.
PostgresStorage::~PostgresStorage() { Rollback(); }

// The version is the length of the array, so appending a migration raises it by itself.
int PostgresStorage::LatestVersion() {
  return static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
}

void PostgresStorage::Connect() {
  // A connection string without a time limit gets one: a cluster that does
  // not answer must not hold the server forever.
  std::string conninfo = conninfo_;
  if (conninfo.find("connect_timeout") == std::string::npos &&
      conninfo.compare(0, 13, "postgresql://") != 0 && conninfo.compare(0, 11, "postgres://") != 0)
    conninfo += " connect_timeout=10";
  // The new connection is made before reset closes the old one.
  connection_.reset(PQconnectdb(conninfo.c_str()));
  if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
    // Copied before the reset below, since the message belongs to the connection. PQconnectdb
    // returns null only when memory runs out; other failures come as an object with a bad status.
    const std::string why = connection_ ? PQerrorMessage(connection_.get()) : "out of memory";
    connection_.reset();
    throw StorageError("cannot connect to PostgreSQL: " + why);
  }
  // These settings belong to the session, so each new connection must get them again. The status
  // was just found good, so Exec does not call Connect back from here.
  Exec(("SET synchronous_commit = on; SET lock_timeout = '" + Text(kLockTimeoutSeconds) +
        "s'; SET statement_timeout = '" + Text(kStatementTimeoutSeconds) +
        "s'; SET client_min_messages = warning")
           .c_str());
}

// PQstatus tells the last known state and does not probe the network. A dead connection is
// therefore found by the statement that fails on it, which throws, and a later call outside a
// transaction reconnects.
PostgresStorage::Result PostgresStorage::Exec(const char* sql,
                                              std::initializer_list<std::string> params) {
  if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
    // Inside a transaction the work since Begin is gone with the
    // connection: the caller must roll back and start over.
    if (inTransaction_) throw StorageError("the connection to PostgreSQL was lost");
    Connect();
  }
  // The pointers stay valid because the caller's strings live until the call ends. They pass as
  // zero-terminated text, and the server infers each parameter's type from the statement.
  std::vector<const char*> values;
  for (const std::string& param : params) values.push_back(param.c_str());
  // Texts of several statements (the migrations) have no parameters and go
  // through the simple protocol, which alone accepts them.
  Result result(values.empty()
                    ? PQexec(connection_.get(), sql)
                    : PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0));
  if (!result.Ok()) throw StorageError(std::string(PQerrorMessage(connection_.get())));
  return result;
}

// All pending steps and their version rows share one transaction, so a failure leaves the schema
// at the version it had. Begin stands outside the try because there is nothing to undo when it
// fails.
void PostgresStorage::Migrate() {
  Begin();
  try {
    // Two instances started at once migrate one after the other.
    Exec("SELECT pg_advisory_xact_lock($1, $2)", {kLockProgram, kMigrationLock});
    Exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    // Read after the lock is held: an instance that waited sees the version the first one
    // committed, and its loop then has nothing to do.
    const int current = SchemaVersion();
    if (current > LatestVersion())
      throw StorageError("the database's schema version " + Text(current) +
                         " is newer than this program's " + Text(LatestVersion()));
    // Version n sits at index n - 1. An empty database starts from 0, so the first step run is
    // version 1 at index 0.
    for (int version = current + 1; version <= LatestVersion(); ++version) {
      Exec(kMigrations[version - 1]);
      Exec("INSERT INTO schema_version (version) VALUES ($1)", {Text(version)});
    }
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

int PostgresStorage::SchemaVersion() {
  // The table gains a row for each migration, so the highest is the current version. On an empty
  // table max still returns one row, holding null, which counts as 0.
  Result row = Exec("SELECT max(version) FROM schema_version");
  return row.Null(0, 0) ? 0 : static_cast<int>(row.Int(0, 0));
}

void PostgresStorage::Begin() {
  if (inTransaction_) throw StorageError("a transaction is already open");
  try {
    // inTransaction_ is still false here, so Exec may replace a connection already known to be
    // bad.
    Exec("BEGIN");
  } catch (const StorageError&) {
    // The cluster restarted or ended this session since the last round:
    // nothing was open, so starting again on a new connection is safe.
    if (!connection_ || PQstatus(connection_.get()) == CONNECTION_OK) throw;
    Connect();
    Exec("BEGIN");
  }
  // Set only once BEGIN has succeeded, because from now on Exec refuses to reconnect. The new
  // transaction does not hold the charging lock yet.
  inTransaction_ = true;
  chargingLocked_ = false;
}

void PostgresStorage::Commit() {
  if (!inTransaction_) throw StorageError("no transaction to commit");
  // With synchronous_commit on, COMMIT returns once the log is flushed. A
  // COMMIT that fails has rolled the transaction back.
  inTransaction_ = false;
  chargingLocked_ = false;
  // A transaction a failed statement aborted answers COMMIT with ROLLBACK,
  // and no error: that must not pass for durable.
  if (Exec("COMMIT").Command() != "COMMIT")
    throw StorageError("the transaction was rolled back: a statement in it had failed");
}

// Does nothing without an open transaction, so the destructor and error paths may call it freely.
void PostgresStorage::Rollback() noexcept {
  if (!inTransaction_) return;
  inTransaction_ = false;
  chargingLocked_ = false;
  // Goes to PQexec directly, because Exec could throw or reconnect. On a lost connection there is
  // nothing to send: the server drops the unfinished transaction with its session.
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK)
    PQclear(PQexec(connection_.get(), "ROLLBACK"));
}

// Call it inside a transaction: the lock is bound to one, and outside it would be released as soon
// as the statement ended. If the wait times out, Exec throws and the flag stays false.
void PostgresStorage::LockCharging() {
  if (chargingLocked_) return;
  // Its own statement, before any read: under READ COMMITTED every later
  // statement then sees what the lock's previous holder committed. (A read
  // in the same statement would use a snapshot older than the wait.)
  Exec("SELECT pg_advisory_xact_lock($1, $2)", {kLockProgram, kChargingLock});
  chargingLocked_ = true;
}

int64_t PostgresStorage::RegisterWorkstation(const std::string& host, int64_t now) {
  Scope scope(*this);
  // A known host is only read: an insert that meets the unique name would
  // still use up a value of the id sequence. Two instances registering the
  // same new host: the second insert does nothing, and both read the one id.
  Result known = Exec("SELECT id FROM workstations WHERE host = $1", {host});
  if (known.Rows() == 0) {
    Exec("INSERT INTO workstations (host, registered) VALUES ($1, $2)"
         " ON CONFLICT (host) DO NOTHING",
         {host, Text(now)});
    // Read again and not taken from the insert, since an insert skipped by the conflict would
    // return no row.
    known = Exec("SELECT id FROM workstations WHERE host = $1", {host});
  }
  const int64_t id = known.Int(0, 0);
  scope.Done();
  return id;
}

Charge PostgresStorage::ChargeAt(const Result& rows, int row) {
  Charge charge;
  charge.id = rows.Int(row, 0);
  charge.workstation = rows.Int(row, 1);
  charge.printJobId = rows.Get(row, 2);
  charge.fingerprint = rows.Get(row, 3);
  charge.user = rows.Get(row, 4);
  charge.printer = rows.Get(row, 5);
  charge.host = rows.Get(row, 6);
  charge.title = rows.Get(row, 7);
  charge.pages = rows.Int(row, 8);
  charge.copies = rows.Int(row, 9);
  charge.offline = rows.Bool(row, 10);
  charge.charged = rows.Int(row, 11);
  charge.amount = rows.Int(row, 12);
  charge.status = static_cast<int>(rows.Int(row, 13));
  charge.message = rows.Get(row, 14);
  charge.time = rows.Int(row, 15);
  charge.withdrawn = rows.Bool(row, 16);
  return charge;
}

// Finds the newest matching charge no older than notBefore; a false return leaves found untouched.
// Withdrawn charges match too, and found.withdrawn tells them apart. For a search followed by
// InsertCharge, open the transaction with Begin: otherwise the lock is released when this returns,
// and another instance could charge the same job in between.
bool PostgresStorage::FindCharge(int64_t workstation, const std::string& printJobId,
                                 const std::string& fingerprint, int64_t notBefore, Charge& found) {
  Scope scope(*this);
  LockCharging();
  Result rows = Exec((std::string("SELECT ") + kChargeColumns +
                      " FROM charges WHERE workstation = $1 AND print_job_id = $2"
                      " AND fingerprint = $3 AND time >= $4 ORDER BY time DESC, id DESC LIMIT 1")
                         .c_str(),
                     {Text(workstation), printJobId, fingerprint, Text(notBefore)});
  const bool exists = rows.Rows() > 0;
  if (exists) found = ChargeAt(rows, 0);
  scope.Done();
  return exists;
}

// A user without a row keeps the defaults of Account but still gets the groups. No lock is taken
// here; GetAccount takes it for callers that decide on the balance.
Account PostgresStorage::AccountOf(const std::string& user) {
  Account account;
  account.user = user;
  Result row = Exec("SELECT quota, balance FROM users WHERE name = $1", {user});
  if (row.Rows() > 0) {
    account.quota = row.Int(0, 0);
    account.balance = row.Int(0, 1);
  }
  // The left join keeps a membership whose group has no row of its own, with quota -1, the
  // schema's default for a quota that was not set.
  Result groups = Exec(
      "SELECT m.group_name, coalesce(g.quota, -1) FROM members m"
      " LEFT JOIN groups g ON g.name = m.group_name WHERE m.user_name = $1 ORDER BY 1",
      {user});
  for (int i = 0; i < groups.Rows(); ++i)
    account.groups.push_back({groups.Get(i, 0), groups.Int(i, 1)});
  return account;
}

Account PostgresStorage::GetAccount(const std::string& user) {
  Scope scope(*this);
  LockCharging();
  Account account = AccountOf(user);
  scope.Done();
  return account;
}

// With 5, 7 and 2 pages charged at times 100, 200 and 300, since = 200 gives 9, or 7 once the last
// is withdrawn. coalesce turns the null sum of no rows into 0.
int64_t PostgresStorage::PagesUsed(const std::string& user, int64_t since) {
  Scope scope(*this);
  LockCharging();
  const int64_t pages = Exec(
                            "SELECT coalesce(sum(charged), 0) FROM charges WHERE user_name = $1"
                            " AND time >= $2 AND NOT withdrawn",
                            {user, Text(since)})
                            .Int(0, 0);
  scope.Done();
  return pages;
}

// Membership is taken as it is now: a user who joins brings along the pages charged since the
// period began, and one who leaves takes them away. The key of members keeps a charge from
// counting twice.
int64_t PostgresStorage::GroupPagesUsed(const std::string& group, int64_t since) {
  Scope scope(*this);
  LockCharging();
  const int64_t pages = Exec(
                            "SELECT coalesce(sum(c.charged), 0) FROM charges c JOIN members m"
                            " ON m.user_name = c.user_name WHERE m.group_name = $1 AND c.time >= $2"
                            " AND NOT c.withdrawn",
                            {group, Text(since)})
                            .Int(0, 0);
  scope.Done();
  return pages;
}

// A printer without a row gets the defaults of PrinterPrice, with its name filled in.
PrinterPrice PostgresStorage::GetPrice(const std::string& printer) {
  PrinterPrice price;
  price.printer = printer;
  Result row = Exec("SELECT per_page, per_copy FROM prices WHERE printer = $1", {printer});
  if (row.Rows() > 0) {
    price.perPage = row.Int(0, 0);
    price.perCopy = row.Int(0, 1);
  }
  return price;
}

// The row gets a new id and starts as not withdrawn, whatever charge.id and charge.withdrawn hold.
// Row and balance change commit or fail together.
int64_t PostgresStorage::InsertCharge(const Charge& charge) {
  Scope scope(*this);
  LockCharging();
  const int64_t id =
      Exec(
          "INSERT INTO charges (workstation, print_job_id, fingerprint, user_name, printer,"
          " host, title, pages, copies, offline, charged, amount, status, message, time,"
          " withdrawn) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,"
          " $15, false) RETURNING id",
          {Text(charge.workstation), charge.printJobId, charge.fingerprint, charge.user,
           charge.printer, charge.host, charge.title, Text(charge.pages), Text(charge.copies),
           charge.offline ? "true" : "false", Text(charge.charged), Text(charge.amount),
           Text(charge.status), charge.message, Text(charge.time)})
          .Int(0, 0);
  // A charge lowers the balance: an amount of 12 takes 100 to 88. A zero amount is skipped, so it
  // creates no user row.
  if (charge.amount != 0) AddToBalance(charge.user, -charge.amount);
  scope.Done();
  return id;
}

// The database does the sum in one statement, so no stale balance is written back. In the update,
// excluded.balance is the amount passed in: a new user starts at that amount, an existing 100 with
// -12 becomes 88.
int64_t PostgresStorage::AddToBalance(const std::string& user, int64_t amount) {
  return Exec(
             "INSERT INTO users (name, balance) VALUES ($1, $2) ON CONFLICT (name)"
             " DO UPDATE SET balance = users.balance + excluded.balance RETURNING balance",
             {user, Text(amount)})
      .Int(0, 0);
}

// Marks at most one charge, the newest with status 0 that is not yet withdrawn. Repeating the call
// can therefore withdraw an older charge with the same four values, and returns false once none is
// left.
bool PostgresStorage::WithdrawCharge(const std::string& printJobId, const std::string& user,
                                     const std::string& printer, const std::string& host) {
  Scope scope(*this);
  LockCharging();
  Result row = Exec(
      "UPDATE charges SET withdrawn = true WHERE id = (SELECT id FROM charges"
      " WHERE print_job_id = $1 AND user_name = $2 AND printer = $3 AND host = $4"
      " AND status = 0 AND NOT withdrawn ORDER BY time DESC, id DESC LIMIT 1) RETURNING amount",
      {printJobId, user, printer, host});
  const bool withdrawn = row.Rows() > 0;
  // Gives back the amount stored with the charge, so a price changed since then does not matter.
  if (withdrawn && row.Int(0, 0) != 0) AddToBalance(user, row.Int(0, 0));
  scope.Done();
  return withdrawn;
}

// A single statement is atomic by itself and needs no Scope. Only the quota is updated, so an
// existing balance stays.
void PostgresStorage::SetUserQuota(const std::string& user, int64_t pages) {
  Exec(
      "INSERT INTO users (name, quota) VALUES ($1, $2) ON CONFLICT (name)"
      " DO UPDATE SET quota = excluded.quota",
      {user, Text(pages)});
}

void PostgresStorage::SetGroupQuota(const std::string& group, int64_t pages) {
  Exec(
      "INSERT INTO groups (name, quota) VALUES ($1, $2) ON CONFLICT (name)"
      " DO UPDATE SET quota = excluded.quota",
      {group, Text(pages)});
}

// The Scope makes the three inserts one step. Existing rows keep their quota and balance, and
// adding a member twice changes nothing.
void PostgresStorage::SetMember(const std::string& user, const std::string& group, bool member) {
  Scope scope(*this);
  if (member) {
    // A member is a user and a group the store lists, quota or not.
    Exec("INSERT INTO users (name) VALUES ($1) ON CONFLICT DO NOTHING", {user});
    Exec("INSERT INTO groups (name) VALUES ($1) ON CONFLICT DO NOTHING", {group});
    Exec("INSERT INTO members (user_name, group_name) VALUES ($1, $2) ON CONFLICT DO NOTHING",
         {user, group});
  } else {
    // The user and group rows stay, with their quotas.
    Exec("DELETE FROM members WHERE user_name = $1 AND group_name = $2", {user, group});
  }
  scope.Done();
}

void PostgresStorage::SetPrice(const PrinterPrice& price) {
  Exec(
      "INSERT INTO prices (printer, per_page, per_copy) VALUES ($1, $2, $3)"
      " ON CONFLICT (printer) DO UPDATE SET per_page = excluded.per_page,"
      " per_copy = excluded.per_copy",
      {price.printer, Text(price.perPage), Text(price.perCopy)});
}

// Takes the charging lock so that a credit does not fall between another instance's balance check
// and its charge.
int64_t PostgresStorage::Credit(const std::string& user, int64_t amount) {
  Scope scope(*this);
  LockCharging();
  const int64_t balance = AddToBalance(user, amount);
  scope.Done();
  return balance;
}

// UNION drops duplicates, so a user found in both tables is listed once.
std::vector<Account> PostgresStorage::Users() {
  Scope scope(*this);
  std::vector<Account> users;
  Result names = Exec("SELECT name FROM users UNION SELECT user_name FROM members ORDER BY 1");
  for (int i = 0; i < names.Rows(); ++i) users.push_back(AccountOf(names.Get(i, 0)));
  scope.Done();
  return users;
}

std::vector<GroupInfo> PostgresStorage::Groups() {
  Scope scope(*this);
  std::vector<GroupInfo> groups;
  // The NOT IN is needed because UNION only merges equal rows: a group with quota 500 would
  // otherwise appear twice, with 500 and with -1.
  Result rows = Exec(
      "SELECT name, quota FROM groups UNION SELECT group_name, -1 FROM members"
      " WHERE group_name NOT IN (SELECT name FROM groups) ORDER BY 1");
  for (int i = 0; i < rows.Rows(); ++i) {
    GroupInfo group;
    group.name = rows.Get(i, 0);
    group.quota = rows.Int(i, 1);
    Result members =
        Exec("SELECT user_name FROM members WHERE group_name = $1 ORDER BY 1", {group.name});
    for (int j = 0; j < members.Rows(); ++j) group.members.push_back(members.Get(j, 0));
    groups.push_back(group);
  }
  scope.Done();
  return groups;
}

std::vector<PrinterPrice> PostgresStorage::Prices() {
  std::vector<PrinterPrice> prices;
  Result rows = Exec("SELECT printer, per_page, per_copy FROM prices ORDER BY printer");
  // The values fill PrinterPrice by position, so the column order must follow its fields.
  for (int i = 0; i < rows.Rows(); ++i)
    prices.push_back({rows.Get(i, 0), rows.Int(i, 1), rows.Int(i, 2)});
  return prices;
}

// Totals cover from up to but not including to, one row for each key and UTC day, without
// withdrawn charges. Only fixed texts are joined into the SQL; the times go in as parameters.
std::vector<ReportRow> PostgresStorage::Report(ReportBy by, int64_t from, int64_t to) {
  // The UTC day of a Unix time, without the session's time zone.
  const std::string day =
      "to_char(timestamp '1970-01-01' + c.time * interval '1 second', 'YYYY-MM-DD')";
  std::string key = "c.user_name";
  std::string join;
  if (by == ReportBy::kPrinter) key = "c.printer";
  if (by == ReportBy::kGroup) {
    key = "m.group_name";
    // A user in two groups counts in both, and one in no group drops out, so the group totals need
    // not add up to the user totals.
    join = " JOIN members m ON m.user_name = c.user_name";
  }
  const std::string sql = "SELECT " + key + ", " + day +
                          ", count(*), sum(c.charged), sum(c.amount) FROM charges c" + join +
                          " WHERE c.time >= $1 AND c.time < $2 AND c.status = 0 AND NOT"
                          " c.withdrawn GROUP BY 1, 2 ORDER BY 1, 2";
  Result rows = Exec(sql.c_str(), {Text(from), Text(to)});
  std::vector<ReportRow> report;
  for (int i = 0; i < rows.Rows(); ++i)
    report.push_back(
        {rows.Get(i, 0), rows.Get(i, 1), rows.Int(i, 2), rows.Int(i, 3), rows.Int(i, 4)});
  return report;
}

// Unlike Report, this returns withdrawn charges and those of any status; id settles the order
// within one second.
std::vector<Charge> PostgresStorage::Charges(int64_t from, int64_t to) {
  Result rows = Exec((std::string("SELECT ") + kChargeColumns +
                      " FROM charges WHERE time >= $1 AND time < $2 ORDER BY time, id")
                         .c_str(),
                     {Text(from), Text(to)});
  std::vector<Charge> charges;
  for (int i = 0; i < rows.Rows(); ++i) charges.push_back(ChargeAt(rows, i));
  return charges;
}

}  // namespace kvserver
