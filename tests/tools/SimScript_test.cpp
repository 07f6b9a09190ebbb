/*
 * Checks the rules that script the simulator's replies, from the text of a target to the plan for
 * one message. A SimTarget says which messages a rule means, by their number within their kind or,
 * for ANY, among all messages. A SimScript collects rules through AddRule, and Decide merges those
 * that match into a SimPlan. Decide takes the kind, the number within that kind and the overall
 * number, both counted from 1.
 */
#include "SimScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvsim::SimPlan;
using kvsim::SimScript;
using kvsim::SimTarget;

// One target and the messages it should pick. For example ACC@%3 picks the multiples of 3 among
// the first eight, numbers 3 and 6, hence "00100100".
struct Selection {
  const char* text;
  const char* kind;
  // Which of the first eight messages of `kind` are meant ("1" = meant).
  const char* meant;
};

TEST(SimTargetTest, SelectsTheMessagesItNames) {
  const Selection cases[] = {
      {"ACC", "ACC", "11111111"},         {"ACC@1", "ACC", "10000000"},
      {"ACC@3", "ACC", "00100000"},       {"ACC@2-4", "ACC", "01110000"},
      {"ACC@6-", "ACC", "00000111"},      {"ACC@%3", "ACC", "00100100"},
      {"ACC@1", "REG", "00000000"},       {"REG@2", "REG", "01000000"},
      {"UNREG@1-1", "UNREG", "10000000"},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(c.text);
    SimTarget target;
    std::string error;
    ASSERT_TRUE(target.Parse(c.text, error)) << error;
    std::string meant;
    // Only the count of the message's own kind decides; `overall` is far off.
    for (unsigned long i = 1; i <= 8; ++i) meant += target.Matches(c.kind, i, 100 + i) ? '1' : '0';
    EXPECT_EQ(c.meant, meant);
  }
}

TEST(SimTargetTest, AnyCountsEveryMessage) {
  SimTarget target;
  std::string error;
  // With ANY the overall number decides: the first DEL matches as message 2 overall, while the
  // second REG does not, being message 3.
  ASSERT_TRUE(target.Parse("ANY@2", error)) << error;
  EXPECT_TRUE(target.Matches("DEL", 1, 2));
  EXPECT_TRUE(target.Matches("REG", 7, 2));
  EXPECT_FALSE(target.Matches("REG", 2, 3));
}

TEST(SimTargetTest, RefusesWhatIsNotATarget) {
  // Kinds are case-sensitive, and a number must start with a digit: the sign and the blank that
  // strtol would skip are refused. Numbers start at 1, and a range may not run backwards, though
  // 1-1 is valid.
  for (const char* text : {"", "acc", "FOO", "ACC@", "ACC@0", "ACC@x", "ACC@3-2", "ACC@%0", "ACC@%",
                           "ACC@-2", "ACC@1-x", "ACC@+1", "ACC@ 1"}) {
    SCOPED_TRACE(text);
    SimTarget target;
    std::string error;
    EXPECT_FALSE(target.Parse(text, error));
    EXPECT_FALSE(error.empty());
  }
}

// Adds the rules in list order, which matters because a later rule overrides an earlier one. A
// refused rule fails the test but does not stop the rest from being added.
SimScript Script(const std::vector<std::pair<std::string, std::string>>& rules) {
  SimScript script;
  for (const auto& rule : rules) {
    std::string error;
    EXPECT_TRUE(script.AddRule(rule.first, rule.second, error)) << rule.second << ": " << error;
  }
  return script;
}

TEST(SimScriptTest, LaterRulesOverrideEarlierOnesSettingBySetting) {
  const SimScript script = Script({{"status", "ACC=5"},
                                   {"status", "ACC@1=3"},
                                   {"delay", "ANY=200"},
                                   {"silent", "ACC@2"},
                                   {"cut", "ACC@2-3=4"},
                                   {"status", "REG=-2"}});
  // Status 5 is replaced by the later 3 for this message only, and the delay comes from the ANY
  // rule. Neither rule for message 2 applies yet.
  const SimPlan first = script.Decide("ACC", 1, 1);
  EXPECT_EQ(3, first.status);
  EXPECT_EQ(200u, first.delayMs);
  EXPECT_EQ(SimPlan::Action::kReply, first.action);

  // Silent and cut both set the action, so the later cut wins, with its 4 bytes. Status is a
  // separate setting and stays at 5, since ACC@1 does not match here.
  const SimPlan second = script.Decide("ACC", 2, 2);
  EXPECT_EQ(5, second.status);
  EXPECT_EQ(SimPlan::Action::kCut, second.action);
  EXPECT_EQ(4, second.cutBytes);

  // The first REG is the third message overall. It takes its own negative status, and the ACC
  // rules leave its action alone.
  const SimPlan registration = script.Decide("REG", 1, 3);
  EXPECT_EQ(-2, registration.status);
  EXPECT_EQ(SimPlan::Action::kReply, registration.action);

  // The fourth ACC lies past the range 2-3, so the action falls back to a normal reply while the
  // general status still holds.
  const SimPlan later = script.Decide("ACC", 4, 4);
  EXPECT_EQ(5, later.status);
  EXPECT_EQ(SimPlan::Action::kReply, later.action);
}

TEST(SimScriptTest, ActionsCarryTheirValues) {
  // C++ halves the backslashes first, so the raw-reply rule reads 0\t\x41\\\n when AddRule gets
  // it. Its escapes then decode to five bytes: 0, tab, A, backslash and line feed.
  const SimScript script = Script({{"cut", "REG"},
                                   {"raw-reply", "ACC=0\\t\\x41\\\\\\n"},
                                   {"close", "DEL@2"},
                                   {"silent", "UNREG"},
                                   {"await-fifo", "ACC@2=/tmp/answer"}});
  EXPECT_EQ(SimPlan::Action::kCut, script.Decide("REG", 1, 1).action);
  // A cut without a value is valid and leaves the count at -1.
  EXPECT_EQ(-1, script.Decide("REG", 1, 1).cutBytes);
  EXPECT_EQ(SimPlan::Action::kRaw, script.Decide("ACC", 1, 1).action);
  EXPECT_EQ(std::string("0\tA\\\n"), script.Decide("ACC", 1, 1).raw);
  EXPECT_EQ(SimPlan::Action::kReply, script.Decide("DEL", 1, 1).action);
  EXPECT_EQ(SimPlan::Action::kClose, script.Decide("DEL", 2, 2).action);
  EXPECT_EQ(SimPlan::Action::kSilent, script.Decide("UNREG", 1, 1).action);
  // A latch is a setting of its own: the second ACC waits, and is still raw.
  EXPECT_EQ("", script.Decide("ACC", 1, 1).awaitFifo);
  EXPECT_EQ("/tmp/answer", script.Decide("ACC", 2, 2).awaitFifo);
  EXPECT_EQ(SimPlan::Action::kRaw, script.Decide("ACC", 2, 2).action);
}

TEST(SimScriptTest, SayGivesTheNamedRepliesTheirOwnMessage) {
  // hasMessage tells an empty message from none at all. For the fourth ACC, the last rule replaces
  // "Até logo" with an empty text that still counts as a message; the fifth gets "Até logo" again.
  const SimScript script =
      Script({{"say", "ACC@2=Cota esgotada."}, {"say", "ACC@3-=Até logo"}, {"say", "ACC@4="}});
  struct Case {
    unsigned long index;
    bool hasMessage;
    const char* message;
  };
  const Case cases[] = {{1, false, ""}, {2, true, "Cota esgotada."}, {3, true, "Até logo"},
                        {4, true, ""}, {5, true, "Até logo"}};
  for (const Case& c : cases) {
    const SimPlan plan = script.Decide("ACC", c.index, c.index);
    EXPECT_EQ(c.hasMessage, plan.hasMessage) << "ACC #" << c.index;
    EXPECT_EQ(c.message, plan.message) << "ACC #" << c.index;
  }
  EXPECT_FALSE(script.Decide("REG", 2, 2).hasMessage);
}

TEST(SimScriptTest, RefusesBadRules) {
  // Limits differ by option: a status may be negative but a delay may not, and say accepts an
  // empty text where await-fifo needs a path. In the raw-reply cases each doubled backslash is a
  // single one in the rule, whereas the say case holds a real tab.
  const std::pair<const char*, const char*> cases[] = {
      {"status", "ACC"},          // no value
      {"status", "ACC=x"},        // not a number
      {"status", "DEL=1"},        // DEL has no reply
      {"delay", "ACC=-1"},        // negative
      {"delay", "ACC= 5"},        // blank
      {"silent", "ACC=1"},        // takes no value
      {"close", "ACC@0"},         // bad target
      {"cut", "ACC=x"},           // not a byte count
      {"raw-reply", "ACC=\\q"},   // unknown escape
      {"raw-reply", "ACC=\\x4"},  // short hex
      {"raw-reply", "ACC=\\"},    // lone backslash
      {"raw-reply", "ACC"},       // no value
      {"say", "ACC"},             // no value
      {"say", "REG=hi"},          // REG replies carry no message
      {"say", "ACC=a\tb"},        // would split the reply's fields
      {"await-fifo", "ACC"},      // no path
      {"await-fifo", "ACC="},     // empty path
      {"shout", "ACC"},           // no such option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    // A new script for each case, so no rule from an earlier one can influence the result.
    SimScript script;
    std::string error;
    EXPECT_FALSE(script.AddRule(c.first, c.second, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
