/*
 * Turns the words of one command into calls on the accounting store and prints what it answers.
 * Run picks a handler by the first word and hands it the rest; each handler checks its words
 * before it touches the store, so a UsageError leaves the store as it was. Commands that write for
 * several names at once put those writes inside Transaction. List and Report first take their
 * options out of a copy of the words, then fill a Table and write it in one go at the end, so a
 * store error on the way prints no partial table.
 */
#include "AdmCommand.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>

#include "Accountant.h"
#include "SystemGroups.h"

namespace kvadm {

using kvserver::Accountant;
using kvserver::Storage;

const char AdmCommand::kUsage[] =
    "  user add USER...                 list users (no quota, balance 0)\n"
    "  user quota USER PAGES|none       pages a period for the user\n"
    "  group quota GROUP PAGES|none     pages a period for all members together\n"
    "  group add GROUP USER...          make users members of the group\n"
    "  group remove GROUP USER...\n"
    "  group import GROUP...            members from the system's group database\n"
    "  price PRINTER PER_PAGE [PER_COPY]  amounts like 0.05\n"
    "  credit USER AMOUNT               add to the balance (negative: take)\n"
    "  list users|groups|prices [--format csv|json]\n"
    "  report user|group|printer [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--format csv|json]\n"
    "                                   jobs, pages and amount per key and UTC day;\n"
    "                                   --to is the last day included\n";

namespace {

// Guards the std::stoll and std::stoi calls below: they would accept a sign, leading blanks or
// trailing text, and throw on empty text. Length is not checked here, so callers must bound it
// before converting.
bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any negative count means no quota and becomes a null cell, which keeps it apart from a quota of
// 0 pages.
Table::Cell QuotaCell(int64_t pages) {
  return pages < 0 ? Table::Null() : Table::Number(std::to_string(pages));
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

AdmCommand::AdmCommand(Storage& store, std::ostream& out, int64_t now)
    : store_(store), out_(out), now_(now) {}

bool AdmCommand::ParseMoney(const std::string& text, int64_t& minor) {
  // The sign is cut off first and put back at the end, because "-0.50" has a whole part of 0 that
  // could not carry it.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string magnitude = text.substr(negative ? 1 : 0);
  const size_t point = magnitude.find('.');
  const std::string whole = magnitude.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : magnitude.substr(point + 1);
  // Both sides of a point need digits, so "5." and ".5" are refused. Twelve whole digits at most
  // keep std::stoll in range and leave room in 64 bits for the multiplication by 100.
  if (!AllDigits(whole) || (point != std::string::npos && !AllDigits(fraction)) ||
      fraction.size() > 2 || whole.size() > 12)
    return false;
  int64_t value = std::stoll(whole) * 100;
  // A single decimal counts tenths: "3.5" gives 300 + 5 * 10 = 350, while "0.05" gives 0 + 5 * 1 =
  // 5.
  if (!fraction.empty()) value += std::stoll(fraction) * (fraction.size() == 1 ? 10 : 1);
  // The limit applies to the magnitude, so it holds for negative amounts too. `minor` is written
  // only on success.
  if (value > kMaxAmount) return false;
  minor = negative ? -value : value;
  return true;
}

bool AdmCommand::ParseQuota(const std::string& text, int64_t& pages) {
  if (text == "none") {
    pages = -1;
    return true;
  }
  // The length test must come before std::stoll, which throws on a number too large for it. Ten
  // digits are enough for kMaxPages, itself a ten-digit number.
  if (!AllDigits(text) || text.size() > 10 || std::stoll(text) > kMaxPages) return false;
  pages = std::stoll(text);
  return true;
}

bool AdmCommand::ParseDay(const std::string& text, int64_t& start) {
  struct tm day = {};
  // The length is tested first, so the indexing and the substr calls stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      !AllDigits(text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2)))
    return false;
  day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  day.tm_mday = std::stoi(text.substr(8, 2));
  // timegm rewrites the fields of `day` when it normalises them, so the month and day asked for
  // are kept for the comparison. `start` is written even when the result is false.
  const int month = day.tm_mon;
  const int mday = day.tm_mday;
  start = timegm(&day);
  // timegm carries 2024-02-30 into March: such a day does not exist.
  return day.tm_mon == month && day.tm_mday == mday && mday >= 1;
}

void AdmCommand::Run(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError("no command");
  const std::string& command = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "user")
    User(rest);
  else if (command == "group")
    Group(rest);
  else if (command == "price")
    Price(rest);
  else if (command == "credit")
    Credit(rest);
  else if (command == "list")
    List(rest);
  else if (command == "report")
    Report(rest);
  else
    throw UsageError("unknown command: " + command);
}

void AdmCommand::User(const std::vector<std::string>& words) {
  if (words.size() >= 2 && words[0] == "add") {
    Transaction([&] {
      // Writing back the quota just read names the user to the store without changing a quota
      // already set, so adding a user again does no harm.
      for (size_t i = 1; i < words.size(); ++i)
        store_.SetUserQuota(words[i], store_.GetAccount(words[i]).quota);
    });
    return;
  }
  int64_t pages;
  if (words.size() != 3 || words[0] != "quota") throw UsageError("user add|quota ...");
  if (!ParseQuota(words[2], pages)) throw UsageError("not a page count: " + words[2]);
  store_.SetUserQuota(words[1], pages);
}

void AdmCommand::Group(const std::vector<std::string>& words) {
  // An empty command line gives an empty verb, which matches no branch and ends in the usage error
  // below.
  const std::string verb = words.empty() ? "" : words[0];
  int64_t pages = -1;
  if (verb == "quota") {
    if (words.size() != 3 || !ParseQuota(words[2], pages))
      throw UsageError("group quota GROUP PAGES|none");
    store_.SetGroupQuota(words[1], pages);
    return;
  }
  if (verb == "import") {
    if (words.size() < 2) throw UsageError("group import GROUP...");
    Import(std::vector<std::string>(words.begin() + 1, words.end()));
    return;
  }
  if ((verb != "add" && verb != "remove") || words.size() < 3)
    throw UsageError("group quota|add|remove|import ...");
  Transaction([&] {
    // The group is words[1] and the users start at words[2], while SetMember takes the user first.
    // The last argument is true to add and false to remove.
    for (size_t i = 2; i < words.size(); ++i) store_.SetMember(words[i], words[1], verb == "add");
  });
}

void AdmCommand::Import(const std::vector<std::string>& groups) {
  // Every group is looked up before anything is changed.
  std::vector<std::vector<std::string>> members(groups.size());
  for (size_t i = 0; i < groups.size(); ++i)
    if (!SystemGroups::Members(groups[i], members[i]))
      throw UsageError("the system has no group " + groups[i]);
  Transaction([&] {
    const std::vector<kvserver::GroupInfo> known = store_.Groups();
    for (size_t i = 0; i < groups.size(); ++i) {
      // Listed even without members; a quota already set is kept.
      int64_t quota = -1;
      // A group the store does not know yet keeps the -1 set above and is written without a quota.
      for (const kvserver::GroupInfo& group : known)
        if (group.name == groups[i]) quota = group.quota;
      store_.SetGroupQuota(groups[i], quota);
      for (const std::string& user : members[i]) store_.SetMember(user, groups[i], true);
      out_ << groups[i] << ": " << Joined(members[i]) << "\n";
    }
  });
}

void AdmCommand::Transaction(const std::function<void()>& work) {
  // Begin stands outside the try: if it throws, there is no transaction to roll back. A Commit
  // that throws is rolled back like a failure in `work`.
  store_.Begin();
  try {
    work();
    store_.Commit();
  } catch (...) {
    store_.Rollback();
    // Passes on the original exception with its type, which AdmMain needs to choose the exit
    // status.
    throw;
  }
}

void AdmCommand::Price(const std::vector<std::string>& words) {
  kvserver::PrinterPrice price;
  // The word count is tested first, so words[1] and words[2] are read only when present.
  // ParseMoney accepts negative amounts, for credits, hence the separate sign tests here.
  if (words.size() < 2 || words.size() > 3 || !ParseMoney(words[1], price.perPage) ||
      (words.size() == 3 && !ParseMoney(words[2], price.perCopy)) || price.perPage < 0 ||
      price.perCopy < 0)
    throw UsageError("price PRINTER PER_PAGE [PER_COPY], amounts not negative, like 0.05");
  price.printer = words[0];
  store_.SetPrice(price);
}

void AdmCommand::Credit(const std::vector<std::string>& words) {
  int64_t amount;
  if (words.size() != 2 || !ParseMoney(words[1], amount))
    throw UsageError("credit USER AMOUNT, an amount like 12.50 or -3");
  out_ << words[0] << "," << Accountant::Money(store_.Credit(words[0], amount)) << "\n";
}

Table::Format AdmCommand::TakeFormat(std::vector<std::string>& words) {
  Table::Format format = Table::Format::kCsv;
  // With no --format the fallback "csv" goes through the same parser as a given value.
  const std::string text = TakeOption(words, "--format", "csv");
  if (!Table::ParseFormat(text, format)) throw UsageError("--format csv or json, not " + text);
  return format;
}

std::string AdmCommand::TakeOption(std::vector<std::string>& words, const char* option,
                                   const std::string& fallback) {
  // Only the first occurrence is taken. A repeated option stays in `words` and makes the caller's
  // check for a single remaining word fail.
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != option) continue;
    if (i + 1 == words.size()) throw UsageError(std::string(option) + " needs a value");
    const std::string value = words[i + 1];
    // Removes the option and its value together; the check above made sure that the value exists.
    words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return fallback;
}

void AdmCommand::List(const std::vector<std::string>& arguments) {
  // TakeFormat erases what it takes, so it works on a copy. Options may therefore stand before or
  // after the word that names the listing.
  std::vector<std::string> words = arguments;
  const Table::Format format = TakeFormat(words);
  if (words.size() != 1) throw UsageError("list users|groups|prices");
  if (words[0] == "users") {
    Table table({"user", "quota", "balance", "groups"});
    for (const kvserver::Account& user : store_.Users()) {
      std::vector<std::string> groups;
      for (const kvserver::Account::Group& group : user.groups) groups.push_back(group.name);
      table.Add({Table::Text(user.user), QuotaCell(user.quota),
                 Table::Number(Accountant::Money(user.balance)), Table::Text(Joined(groups))});
    }
    table.Write(format, out_);
  } else if (words[0] == "groups") {
    Table table({"group", "quota", "members"});
    for (const kvserver::GroupInfo& group : store_.Groups())
      table.Add(
          {Table::Text(group.name), QuotaCell(group.quota), Table::Text(Joined(group.members))});
    table.Write(format, out_);
  } else if (words[0] == "prices") {
    Table table({"printer", "per_page", "per_copy"});
    for (const kvserver::PrinterPrice& price : store_.Prices())
      table.Add({Table::Text(price.printer), Table::Number(Accountant::Money(price.perPage)),
                 Table::Number(Accountant::Money(price.perCopy))});
    table.Write(format, out_);
  } else {
    throw UsageError("list users|groups|prices, not " + words[0]);
  }
}

void AdmCommand::Report(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  const Table::Format format = TakeFormat(words);
  int64_t from = 0;
  // The end is exclusive, so one second is added to let jobs of the current second count.
  int64_t to = now_ + 1;
  const std::string fromText = TakeOption(words, "--from", "");
  const std::string toText = TakeOption(words, "--to", "");
  if (!fromText.empty() && !ParseDay(fromText, from)) throw UsageError("not a day: " + fromText);
  if (!toText.empty()) {
    if (!ParseDay(toText, to)) throw UsageError("not a day: " + toText);
    // ParseDay gives the day's first second; a day later is the exclusive end. With --to
    // 2024-03-01 the report stops just before 2024-03-02 00:00 UTC.
    to += 86400;  // the last day is included
  }
  kvserver::ReportBy by;
  if (words.size() == 1 && words[0] == "user")
    by = kvserver::ReportBy::kUser;
  else if (words.size() == 1 && words[0] == "group")
    by = kvserver::ReportBy::kGroup;
  else if (words.size() == 1 && words[0] == "printer")
    by = kvserver::ReportBy::kPrinter;
  else
    throw UsageError("report user|group|printer [--from DAY] [--to DAY] [--format F]");
  // The first column takes its name from the chosen key, so it reads user, group or printer.
  Table table({words[0], "day", "jobs", "pages", "amount"});
  for (const kvserver::ReportRow& row : store_.Report(by, from, to))
    table.Add({Table::Text(row.key), Table::Text(row.day), Table::Number(std::to_string(row.jobs)),
               Table::Number(std::to_string(row.pages)),
               Table::Number(Accountant::Money(row.amount))});
  table.Write(format, out_);
}

}  // namespace kvadm
