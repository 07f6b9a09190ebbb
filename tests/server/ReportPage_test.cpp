// The web report's figures: per user and per printer, one value per UTC day
// of the span, from a real store; names that could end the script element
// they stand in; the cut to the busiest series.
#include "ReportPage.h"

#include <gtest/gtest.h>

#include "SqliteStorage.h"
#include "TempDir.h"
#include "TestCharge.h"

using namespace kvserver;

namespace {

const int64_t kT0 = 1700000000;   // 2023-11-14 22:13 UTC
const int64_t kNow = 1700050000;  // 2023-11-15 11:26 UTC

TEST(ReportPage, GivesEachSeriesOneValueADay) {
  TempDir dir;
  SqliteStorage store(dir / "accounting.db");
  store.InsertCharge(TestCharge("1", "ann", "lobby", 6, kT0));
  store.InsertCharge(TestCharge("2", "ann", "lab", 4, kT0 + 7200));  // the next UTC day
  store.InsertCharge(TestCharge("3", "</script><b>x", "lobby", 3, kT0 + 7200));
  store.InsertCharge(TestCharge("4", "ann", "lobby", 50, kT0 - 3 * 86400));  // before the span
  store.InsertCharge(TestCharge("5", "ann", "lobby", 70, kT0, 0, 1));        // refused
  EXPECT_EQ(
      "{\"from\":\"2023-11-13\",\"to\":\"2023-11-15\","
      "\"days\":[\"2023-11-13\",\"2023-11-14\",\"2023-11-15\"],"
      "\"users\":[{\"key\":\"\\u003c/script>\\u003cb>x\",\"pages\":[0,0,3]},"
      "{\"key\":\"ann\",\"pages\":[0,6,4]}],"
      "\"printers\":[{\"key\":\"lab\",\"pages\":[0,0,4]},{\"key\":\"lobby\",\"pages\":[0,6,3]}],"
      "\"more\":{\"users\":0,\"printers\":0}}",
      ReportPage::Data(store, kNow, 3));

  // The span is bounded both ways.
  EXPECT_NE(std::string::npos, ReportPage::Data(store, kNow, 0).find("\"days\":[\"2023-11-15\"],"));
  const std::string longest = ReportPage::Data(store, kNow, 100000);
  EXPECT_NE(std::string::npos, longest.find("\"from\":\"2022-11-15\""));
}

TEST(ReportPage, DrawsTheBusiestSeriesAndCountsTheRest) {
  TempDir dir;
  SqliteStorage store(dir / "accounting.db");
  const int extra = 3;
  store.Begin();
  for (int i = 0; i < ReportPage::kMaxSeries + extra - 1; ++i)
    store.InsertCharge(
        TestCharge(std::to_string(i), "u" + std::to_string(100 + i), "lobby", 1, kT0));
  store.InsertCharge(TestCharge("big", "zed", "lobby", 5, kT0));
  store.Commit();
  const std::string data = ReportPage::Data(store, kNow, 2);
  size_t series = 0;
  for (size_t at = data.find("\"key\":\"u"); at != std::string::npos;
       at = data.find("\"key\":\"u", at + 1))
    ++series;
  EXPECT_EQ(static_cast<size_t>(ReportPage::kMaxSeries - 1), series);
  EXPECT_NE(std::string::npos, data.find("{\"key\":\"zed\",\"pages\":[5,0]}"));
  EXPECT_NE(std::string::npos, data.find("\"more\":{\"users\":3,\"printers\":0}"));
}

}  // namespace
