/*
 * Checks that a quota period starts at the right local midnight, and that period names parse
 * strictly. The fixture switches the whole process to each zone in turn through TZ, and both the
 * expected times and the code under test then use that zone. The variable is removed again after
 * each test.
 */
#include "Period.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using kvserver::Period;

namespace {

// Seconds of a local date and time, the way an administrator reads it.
int64_t Local(int year, int month, int day, int hour = 0, int minute = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // Minus one makes mktime work out whether daylight saving applies on that date; zero would put
  // summer times an hour off.
  t.tm_isdst = -1;
  return mktime(&t);
}

class PeriodTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam(), 1);
    // The C library may keep the old zone until tzset reads the changed variable.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// The rows are built in the test body, after SetUp, so Local already uses the tested zone. One
// second before 1 March still belongs to February. On 28 March in Lisbon, noon is only 11 hours
// after midnight, so subtracting 12 hours would land on the day before.
TEST_P(PeriodTest, StartsAtLocalMidnightOfTheDayMondayOrFirst) {
  struct Case {
    Period::Kind kind;
    int64_t now, start;
  } cases[] = {
      {Period::Kind::kDaily, Local(2027, 3, 17, 15, 30), Local(2027, 3, 17)},
      {Period::Kind::kDaily, Local(2027, 3, 17), Local(2027, 3, 17)},
      {Period::Kind::kWeekly, Local(2027, 3, 17, 9), Local(2027, 3, 15)},   // Wednesday
      {Period::Kind::kWeekly, Local(2027, 3, 15, 9), Local(2027, 3, 15)},   // Monday
      {Period::Kind::kWeekly, Local(2027, 3, 21, 23), Local(2027, 3, 15)},  // Sunday
      {Period::Kind::kWeekly, Local(2027, 3, 2, 9), Local(2027, 3, 1)},     // across a month
      {Period::Kind::kWeekly, Local(2027, 1, 1, 9), Local(2026, 12, 28)},   // across a year
      {Period::Kind::kMonthly, Local(2027, 3, 31, 23, 59), Local(2027, 3, 1)},
      {Period::Kind::kMonthly, Local(2027, 3, 1), Local(2027, 3, 1)},
      {Period::Kind::kMonthly, Local(2027, 3, 1) - 1, Local(2027, 2, 1)},
      // Daylight saving starts on 2027-03-28 in Europe, 2027-03-14 in New York.
      {Period::Kind::kDaily, Local(2027, 3, 28, 12), Local(2027, 3, 28)},
      {Period::Kind::kMonthly, Local(2027, 4, 2, 12), Local(2027, 4, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.start, Period::Start(c.kind, c.now)) << static_cast<int>(c.kind) << " " << c.now;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, PeriodTest,
                         ::testing::Values("UTC", "Europe/Lisbon", "America/Sao_Paulo",
                                           "America/New_York"));

// Names are case-sensitive, and a failed parse must leave kind alone: it still holds daily after
// both refusals.
TEST(PeriodParseTest, KnowsThreeNames) {
  Period::Kind kind = Period::Kind::kDaily;
  EXPECT_TRUE(Period::Parse("monthly", kind));
  EXPECT_EQ(Period::Kind::kMonthly, kind);
  EXPECT_TRUE(Period::Parse("weekly", kind));
  EXPECT_EQ(Period::Kind::kWeekly, kind);
  EXPECT_TRUE(Period::Parse("daily", kind));
  EXPECT_EQ(Period::Kind::kDaily, kind);
  EXPECT_FALSE(Period::Parse("Monthly", kind));
  EXPECT_FALSE(Period::Parse("", kind));
  EXPECT_EQ(Period::Kind::kDaily, kind);
}

}  // namespace
