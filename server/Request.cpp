/*
 * Turns one agent line into a Request with its kind, fields and numbers checked. Parse cuts the
 * line at tabs, finds the kind from the first field and lets Check test the rest. kLayouts,
 * indexed by kind, gives both the field count Check demands and the positions the named accessors
 * use. The first failed test leaves its reason in `why`.
 */
#include "Request.h"

namespace kvserver {

namespace {

// At returns references, so the empty result needs an object that outlives the call.
const std::string kEmpty;

// Gives at least one field, even for an empty line, so Parse may read fields[0]. Empty fields are
// kept: "A", two tabs and "B" give "A", "" and "B".
std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Field positions per kind, counting the kind's name as field 0.
struct Layout {
  size_t count;
  int host, jobId, user, printer, title;
};
// Rows stand in the order of Request::Kind, whose value is the index; -1 marks a field the kind
// lacks.
const Layout kLayouts[] = {
    {3, 2, -1, -1, -1, -1},   // REG
    {10, 7, 2, 3, 4, 8},      // ACC
    {5, 4, 1, 2, 3, -1},      // DEL
    {3, -1, -1, -1, -1, -1},  // UNREG
    {0, -1, -1, -1, -1, -1},  // unknown
};

const std::string& At(const Request& r, int index) {
  return index >= 0 && static_cast<size_t>(index) < r.fields.size() ? r.fields[index] : kEmpty;
}

const Layout& LayoutOf(const Request& r) { return kLayouts[static_cast<int>(r.kind)]; }

bool Invalid(Request& r, const char* why) {
  r.why = why;
  return false;
}

// Indexes fields directly, relying on Check having found exactly 10 of them.
bool CheckAcc(Request& r) {
  if (!Request::ParseNumber(r.fields[1], r.registration)) return Invalid(r, "bad registration");
  if (r.jobId().empty() || r.user().empty() || r.printer().empty())
    return Invalid(r, "empty job id, user or printer");
  // ParseNumber accepts negative numbers, hence the lower bound: "-1" parses but is refused, while
  // 0 pages pass.
  if (!Request::ParseNumber(r.fields[5], r.pages) || r.pages < 0 || r.pages > Request::kMaxPages)
    return Invalid(r, "bad page count");
  if (!Request::ParseNumber(r.fields[6], r.copies) || r.copies < 1 ||
      r.copies > Request::kMaxCopies)
    return Invalid(r, "bad copy count");
  if (r.fields[9] != "0" && r.fields[9] != "1") return Invalid(r, "bad offline flag");
  r.offline = r.fields[9] == "1";
  return true;
}

bool Check(Request& r) {
  if (r.kind == Request::Kind::kUnknown) return Invalid(r, "unknown message");
  if (r.fields.size() != LayoutOf(r).count) return Invalid(r, "wrong number of fields");
  // Receives client types, which are tested for their form and not kept.
  int64_t number = 0;
  switch (r.kind) {
    case Request::Kind::kReg:
      if (!Request::ParseNumber(r.fields[1], number)) return Invalid(r, "bad client type");
      if (r.host().empty()) return Invalid(r, "empty host name");
      return true;
    case Request::Kind::kAcc:
      return CheckAcc(r);
    case Request::Kind::kDel:
      if (r.jobId().empty() || r.user().empty() || r.printer().empty())
        return Invalid(r, "empty job id, user or printer");
      return true;
    case Request::Kind::kUnreg:
      if (!Request::ParseNumber(r.fields[1], number) ||
          !Request::ParseNumber(r.fields[2], r.registration))
        return Invalid(r, "bad number");
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::string& Request::host() const { return At(*this, LayoutOf(*this).host); }
const std::string& Request::jobId() const { return At(*this, LayoutOf(*this).jobId); }
const std::string& Request::user() const { return At(*this, LayoutOf(*this).user); }
const std::string& Request::printer() const { return At(*this, LayoutOf(*this).printer); }
const std::string& Request::title() const { return At(*this, LayoutOf(*this).title); }

// `value` is written only on success. For "-42" the sign is taken off, the digits build 4 and then
// 42, and the result is -42.
bool Request::ParseNumber(std::string_view text, int64_t& value) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (negative && result == 0) return false;
  value = negative ? -result : result;
  return true;
}

Request Request::Parse(std::string_view line) {
  Request r;
  // The limit counts the LF, which is already gone here, so 4095 bytes is the longest line taken.
  if (line.size() >= kMaxLine) {
    r.why = "line too long";
    return r;
  }
  r.fields = Split(line);
  static const char* const kNames[] = {"REG", "ACC", "DEL", "UNREG"};
  for (int k = 0; k < 4; ++k) {
    if (r.fields[0] == kNames[k]) r.kind = static_cast<Kind>(k);
  }
  // The kind is set before the check and stays set on failure, so a caller can still tell a
  // malformed ACC from an unknown message.
  r.valid = Check(r);
  return r;
}

}  // namespace kvserver
