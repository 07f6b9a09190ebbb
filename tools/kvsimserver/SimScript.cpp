/*
 * Reads the fault options and decides from them how each message is treated. AddRule splits an
 * option's argument into a target and a value, checks both, and appends a rule; Decide later runs
 * through the rules for one message and merges those that match into a plan. The targets hold no
 * counters: the caller numbers the messages, per kind and overall, and passes both numbers in.
 * Number and escape parsing are strict, and they leave the caller's result untouched when they
 * fail.
 */
#include "SimScript.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kvsim {

bool ParseNumber(const std::string& text, bool negative, long& value) {
  // strtol alone would take leading blanks, a plus sign and trailing junk.
  size_t digits = 0;
  if (negative && !text.empty() && text[0] == '-') digits = 1;
  // Refuses an empty text and, where a minus sign is allowed, a lone "-".
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look out of range.
  errno = 0;
  const long parsed = strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  value = parsed;
  return true;
}

// Builds the result aside and assigns it only at the end, so `bytes` is unchanged after an error.
bool Unescape(const std::string& text, std::string& bytes, std::string& error) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      error = "a backslash ends the text";
      return false;
    }
    switch (text[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // At the end of the text substr simply returns fewer characters, which the size test
        // catches. The casts are needed because isxdigit is undefined for negative char values.
        const std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !isxdigit(static_cast<unsigned char>(hex[0])) ||
            !isxdigit(static_cast<unsigned char>(hex[1]))) {
          error = "\\x needs two hexadecimal digits";
          return false;
        }
        out += static_cast<char>(strtol(hex.c_str(), nullptr, 16));
        // Moves to the last digit; the loop's own step then goes past it. In "\x41B" the digits
        // give the byte 0x41 and "B" is read next.
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  bytes = out;
  return true;
}

bool SimTarget::Parse(const std::string& text, std::string& error) {
  const size_t at = text.find('@');
  const std::string name = text.substr(0, at);
  if (name != "REG" && name != "ACC" && name != "DEL" && name != "UNREG" && name != "ANY") {
    error = "unknown message kind '" + name + "' (REG, ACC, DEL, UNREG or ANY)";
    return false;
  }
  kind = name;
  // These values select every message of the kind. They also clear what an earlier Parse left, and
  // the branches below change only what WHICH asks for.
  from = 1;
  to = 0;
  every = 0;
  if (at == std::string::npos) return true;

  const std::string which = text.substr(at + 1);
  const std::string bad =
      "bad message selection '" + which + "' (N, N-M, N- or %N, counted from 1)";
  long first = 0;
  if (!which.empty() && which[0] == '%') {
    // A period of 0 must not get through: Matches would read it as "no period" and select all
    // messages.
    if (!ParseNumber(which.substr(1), false, first) || first < 1) {
      error = bad;
      return false;
    }
    every = static_cast<unsigned long>(first);
    return true;
  }
  const size_t dash = which.find('-');
  // With no dash, substr takes the whole text. An empty WHICH, as in "ACC@", and a leading dash,
  // as in "-3", both leave an empty number here and are refused.
  if (!ParseNumber(which.substr(0, dash), false, first) || first < 1) {
    error = bad;
    return false;
  }
  from = static_cast<unsigned long>(first);
  if (dash == std::string::npos) {
    to = from;
    return true;
  }
  const std::string last = which.substr(dash + 1);
  // "2-" keeps `to` at 0, which means no upper end.
  if (last.empty()) return true;
  long end = 0;
  // The end may equal the start but not precede it: "2-3" gives from 2 and to 3, "3-2" is refused.
  // Since `first` is at least 1, `to` never becomes 0 by accident.
  if (!ParseNumber(last, false, end) || end < first) {
    error = bad;
    return false;
  }
  to = static_cast<unsigned long>(end);
  return true;
}

// ANY counts by the overall number, the other kinds by their own. If the messages are REG, ACC,
// ACC, then ACC@2 and ANY@3 both mean the last one. A period, when set, replaces the range: %2
// selects 2, 4, 6.
bool SimTarget::Matches(const std::string& messageKind, unsigned long index,
                        unsigned long overall) const {
  const bool any = kind == "ANY";
  if (!any && kind != messageKind) return false;
  const unsigned long n = any ? overall : index;
  if (every != 0) return n % every == 0;
  return n >= from && (to == 0 || n <= to);
}

bool SimScript::IsRuleOption(const std::string& name) {
  return name == "status" || name == "delay" || name == "say" || name == "silent" ||
         name == "close" || name == "cut" || name == "raw-reply" || name == "await-fifo";
}

// Appends the rule only once everything about it is valid, so a failed call leaves the script as
// it was.
bool SimScript::AddRule(const std::string& name, const std::string& argument, std::string& error) {
  if (!IsRuleOption(name)) {
    error = "unknown option --" + name;
    return false;
  }
  // The first equals sign ends the target, so a value may hold more of them: "REG@1=a=b" has the
  // value "a=b".
  const size_t equals = argument.find('=');
  const bool hasValue = equals != std::string::npos;
  const std::string value = hasValue ? argument.substr(equals + 1) : std::string();

  Rule rule{};
  if (!rule.target.Parse(argument.substr(0, equals), error)) {
    error = "--" + name + ": " + error;
    return false;
  }
  const bool wantsValue =
      name == "status" || name == "delay" || name == "say" || name == "raw-reply" ||
      name == "await-fifo";
  // --cut alone may come with or without a value.
  const bool takesValue = wantsValue || name == "cut";
  if (wantsValue && !hasValue) {
    error = "--" + name + " needs TARGET=VALUE";
    return false;
  }
  if (hasValue && !takesValue) {
    error = "--" + name + " takes a TARGET only, no value";
    return false;
  }

  if (name == "status") {
    // DEL and UNREG get no reply that could carry a status. ANY is accepted, and the status then
    // shows only in REG and ACC replies.
    if (rule.target.kind != "REG" && rule.target.kind != "ACC" && rule.target.kind != "ANY") {
      error = "--status applies to REG or ACC replies";
      return false;
    }
    if (!ParseNumber(value, true, rule.number)) {
      error = "--status: '" + value + "' is not a whole number";
      return false;
    }
    rule.setting = Setting::kStatus;
  } else if (name == "say") {
    if (rule.target.kind != "ACC" && rule.target.kind != "ANY") {
      error = "--say applies to ACC replies";
      return false;
    }
    // Sent as one field of a line: a tab or line feed would change the reply's shape.
    if (value.find_first_of("\t\n") != std::string::npos) {
      error = "--say: the message may hold no tab or line feed";
      return false;
    }
    rule.setting = Setting::kMessage;
    rule.raw = value;
  } else if (name == "delay") {
    if (!ParseNumber(value, false, rule.number)) {
      error = "--delay: '" + value + "' is not a number of milliseconds";
      return false;
    }
    rule.setting = Setting::kDelay;
  } else if (name == "await-fifo") {
    if (value.empty()) {
      error = "--await-fifo needs TARGET=PATH";
      return false;
    }
    rule.setting = Setting::kAwait;
    rule.raw = value;
  } else {
    rule.setting = Setting::kAction;
    if (name == "silent") {
      rule.action = SimPlan::Action::kSilent;
    } else if (name == "close") {
      rule.action = SimPlan::Action::kClose;
    } else if (name == "cut") {
      rule.action = SimPlan::Action::kCut;
      // Stands for "up to and including the first tab". A given number cannot be negative, so it
      // never collides with this mark; 0 is valid and sends nothing before the close.
      rule.number = -1;
      if (hasValue && !ParseNumber(value, false, rule.number)) {
        error = "--cut: '" + value + "' is not a number of bytes";
        return false;
      }
    } else {
      rule.action = SimPlan::Action::kRaw;
      std::string why;
      // An empty value is accepted here, and the server then sends nothing and keeps the
      // connection open.
      if (!Unescape(value, rule.raw, why)) {
        error = "--raw-reply: " + why;
        return false;
      }
    }
  }
  rules.push_back(rule);
  return true;
}

// Starts from the defaults and lets later rules overwrite earlier ones, setting by setting. With
// "--status ACC=3 --status ACC@1=0" the first ACC gets 0 and the others 3; in the reverse order
// all get 3.
SimPlan SimScript::Decide(const std::string& kind, unsigned long index,
                          unsigned long overall) const {
  SimPlan plan;
  for (const Rule& rule : rules) {
    if (!rule.target.Matches(kind, index, overall)) continue;
    switch (rule.setting) {
      case Setting::kStatus:
        plan.status = rule.number;
        break;
      case Setting::kDelay:
        plan.delayMs = static_cast<unsigned long>(rule.number);
        break;
      case Setting::kMessage:
        plan.hasMessage = true;
        plan.message = rule.raw;
        break;
      case Setting::kAwait:
        plan.awaitFifo = rule.raw;
        break;
      case Setting::kAction:
        // The three fields change together, so a later action leaves no byte count or raw text
        // from an earlier one. A delay or status set by other rules stays.
        plan.action = rule.action;
        plan.cutBytes = rule.number;
        plan.raw = rule.raw;
        break;
    }
  }
  return plan;
}

}  // namespace kvsim
