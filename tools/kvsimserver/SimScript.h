#pragma once

#include <string>
#include <vector>

namespace kvsim {

// Which messages a scripted behaviour applies to: a message kind (the first
// field: REG, ACC, DEL, UNREG, or ANY for every message) and which of the
// messages of that kind, counted from 1 across all connections in the order
// the server reads them. Written KIND[@WHICH]; WHICH is N (only the Nth), N-M
// (the Nth to the Mth), N- (the Nth and all later ones) or %N (every Nth);
// without it, every message of the kind.
struct SimTarget {
  // Parses `text`; returns false, with the reason in `error`, when it is not
  // a target.
  bool Parse(const std::string& text, std::string& error);
  // Whether the `index`-th message of kind `kind` (and `overall`-th message of
  // any kind) is meant.
  bool Matches(const std::string& kind, unsigned long index, unsigned long overall) const;

  std::string kind;
  unsigned long from = 1;
  unsigned long to = 0;     // 0: no upper end
  unsigned long every = 0;  // 0: not a period
};

// What the server does with one received message, after recording it.
struct SimPlan {
  enum class Action {
    kReply,   // the protocol's reply (REG and ACC), nothing for the others
    kSilent,  // no reply; the connection stays open
    kClose,   // close the connection without replying
    kCut,     // send the first cutBytes bytes of the reply, then close
    kRaw,     // send `raw` instead of the reply; the connection stays open
  };

  Action action = Action::kReply;
  long status = 0;
  unsigned long delayMs = 0;  // waited before anything is sent or closed
  long cutBytes = -1;         // -1: up to and including the first tab
  std::string raw;
  // The MESSAGE field of an ACC reply, in place of --message's, when set.
  bool hasMessage = false;
  std::string message;
  // A FIFO to read one byte from before anything is sent or closed (after
  // the delay): a test's latch for "answer now"; empty: none.
  std::string awaitFifo;
};

// The fault script given on the command line: an ordered list of rules, each
// a target and one setting. For every message the rules that match are
// applied in command-line order, so a later rule overrides an earlier one
// for the same setting (status, delay, action). Filled before the server
// starts and only read afterwards.
class SimScript {
 public:
  // Adds a rule for the option `name` (status, delay, say, silent, close,
  // cut, raw-reply, await-fifo) with its argument TARGET[=VALUE]. Returns false, with the
  // reason in `error`, for an unknown option or a bad argument.
  bool AddRule(const std::string& name, const std::string& argument, std::string& error);

  // The plan for the `index`-th message of kind `kind`, the `overall`-th
  // message of any kind.
  SimPlan Decide(const std::string& kind, unsigned long index, unsigned long overall) const;

  // Whether `name` is one of the options AddRule takes.
  static bool IsRuleOption(const std::string& name);

 private:
  enum class Setting { kStatus, kDelay, kMessage, kAction, kAwait };
  struct Rule {
    SimTarget target;
    Setting setting;
    long number;
    SimPlan::Action action;
    std::string raw;
  };
  std::vector<Rule> rules;
};

// Turns the escapes \t, \n, \r, \\ and \xHH of `text` into their bytes.
// Returns false, with the reason in `error`, on any other escape.
bool Unescape(const std::string& text, std::string& bytes, std::string& error);

// Parses a decimal number as a whole (an optional minus sign when `negative`
// is allowed); false when `text` is anything else or out of range.
bool ParseNumber(const std::string& text, bool negative, long& value);

}  // namespace kvsim
