/*
 * Checks how a tab-separated protocol line becomes a Request: Parse settles the kind, whether the
 * line is valid and the reason if not, and the accessors then give the fields by name. The kind is
 * kept even when the rest of a known message is bad, so a malformed ACC can be told from an
 * unknown word. ParseNumber is tested by itself with the number texts it takes and refuses. The
 * tests share no state and can run in any order.
 */
#include "Request.h"

#include <gtest/gtest.h>

using kvserver::Request;
using Kind = Request::Kind;

namespace {

TEST(RequestTest, TakesApartEachKindOfMessage) {
  // Several rows sit on the edges: 0 pages is valid and 1000001 is not, while copies start at 1
  // and 10001 is too many. A carriage return is not stripped, so "0\r" is no offline flag. A line
  // of exactly kMaxLine characters is already too long.
  struct Case {
    std::string line;
    Kind kind;
    bool valid;
    std::string why;
  } cases[] = {
      {"REG\t4\tws01", Kind::kReg, true, ""},
      {"REG\t4\t", Kind::kReg, false, "empty host name"},
      {"REG\tx\tws01", Kind::kReg, false, "bad client type"},
      {"REG\t4", Kind::kReg, false, "wrong number of fields"},
      {"REG\t4\tws01\textra", Kind::kReg, false, "wrong number of fields"},
      {"ACC\t17\t42\talice\tlp1\t3\t2\tws01\tMy doc\t0", Kind::kAcc, true, ""},
      {"ACC\t17\t42\talice\tlp1\t0\t1\tws01\t\t1", Kind::kAcc, true, ""},
      {"ACC\t17\t42\talice\tlp1\t3\t2\tws01\tdoc", Kind::kAcc, false, "wrong number of fields"},
      {"ACC\tx\t42\talice\tlp1\t3\t2\tws01\tdoc\t0", Kind::kAcc, false, "bad registration"},
      {"ACC\t17\t\talice\tlp1\t3\t2\tws01\tdoc\t0", Kind::kAcc, false,
       "empty job id, user or printer"},
      {"ACC\t17\t42\t\tlp1\t3\t2\tws01\tdoc\t0", Kind::kAcc, false,
       "empty job id, user or printer"},
      {"ACC\t17\t42\talice\tlp1\t-3\t2\tws01\tdoc\t0", Kind::kAcc, false, "bad page count"},
      {"ACC\t17\t42\talice\tlp1\t1000001\t2\tws01\tdoc\t0", Kind::kAcc, false, "bad page count"},
      {"ACC\t17\t42\talice\tlp1\t3\t0\tws01\tdoc\t0", Kind::kAcc, false, "bad copy count"},
      {"ACC\t17\t42\talice\tlp1\t3\t10001\tws01\tdoc\t0", Kind::kAcc, false, "bad copy count"},
      {"ACC\t17\t42\talice\tlp1\t3\t2\tws01\tdoc\t2", Kind::kAcc, false, "bad offline flag"},
      {"ACC\t17\t42\talice\tlp1\t3\t2\tws01\tdoc\t0\r", Kind::kAcc, false, "bad offline flag"},
      {"DEL\t42\talice\tlp1\tws01", Kind::kDel, true, ""},
      {"DEL\t42\talice\tlp1", Kind::kDel, false, "wrong number of fields"},
      {"UNREG\t4\t17", Kind::kUnreg, true, ""},
      {"UNREG\t4\t", Kind::kUnreg, false, "bad number"},
      {"", Kind::kUnknown, false, "unknown message"},
      {"acc\t17", Kind::kUnknown, false, "unknown message"},
      {"HELLO", Kind::kUnknown, false, "unknown message"},
      {std::string(Request::kMaxLine, 'A'), Kind::kUnknown, false, "line too long"},
  };
  for (const auto& c : cases) {
    Request r = Request::Parse(c.line);
    EXPECT_EQ(c.kind, r.kind) << c.line;
    EXPECT_EQ(c.valid, r.valid) << c.line;
    EXPECT_EQ(c.why, r.why) << c.line;
  }
}

TEST(RequestTest, NamesTheFieldsOfAJob) {
  Request acc = Request::Parse("ACC\t17\t42\talice\tlp1\t3\t2\tws01\tMy doc\t1");
  ASSERT_TRUE(acc.valid);
  EXPECT_EQ(17, acc.registration);
  EXPECT_EQ("42", acc.jobId());
  EXPECT_EQ("alice", acc.user());
  EXPECT_EQ("lp1", acc.printer());
  EXPECT_EQ(3, acc.pages);
  EXPECT_EQ(2, acc.copies);
  EXPECT_EQ("ws01", acc.host());
  EXPECT_EQ("My doc", acc.title());
  EXPECT_TRUE(acc.offline);

  Request del = Request::Parse("DEL\t42\talice\tlp1\tws01");
  // The job id is the second field after the word in ACC but the first in DEL, so the accessors
  // have to pick the position by kind.
  EXPECT_EQ("42", del.jobId());
  EXPECT_EQ("ws01", del.host());
  EXPECT_EQ("", del.title());
  EXPECT_EQ("ws02", Request::Parse("REG\t4\tws02").host());
  // A short line names no field it lacks.
  EXPECT_EQ("", Request::Parse("ACC\t1").user());
}

// Only the form that printf's %ld writes is taken, so "007", "+7" and "-0" are refused although
// they have a numeric meaning. Eighteen nines pass, but the 19-digit row is refused even though
// int64_t could hold it.
TEST(RequestTest, NumbersAreWrittenAsPercentLd) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {{"0", true, 0},
               {"17", true, 17},
               {"-5", true, -5},
               {"999999999999999999", true, 999999999999999999},
               {"1000000000000000000", false, 0},
               {"", false, 0},
               {"-", false, 0},
               {"-0", false, 0},
               {"007", false, 0},
               {"+7", false, 0},
               {" 7", false, 0},
               {"7 ", false, 0},
               {"12x", false, 0}};
  for (const auto& c : cases) {
    // No accepted row expects -1, so a call that returns true without storing a number is noticed.
    int64_t value = -1;
    EXPECT_EQ(c.ok, Request::ParseNumber(c.text, value)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

}  // namespace
