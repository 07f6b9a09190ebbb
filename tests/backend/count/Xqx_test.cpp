// XQX pages and copies: streams made by foo2xqx through its CUPS queues,
// then small streams built here, one per rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

const std::string kStreams = KV_STREAMS_DIR "/host/";

// Expected counts follow from each document and the queue's options (see
// streams/host/cases.txt).
TEST(XqxTest, CountsWhatTheDriverMade) {
  struct Case {
    const char* file;
    long pages;
    long copies;
  };
  const Case cases[] = {
      {"xqx-p1005-1p.xqx", 1, 1},
      {"xqx-p1005-3p.xqx", 3, 1},
      // The driver's own copies (-n3): the printer makes each page thrice.
      {"xqx-p1005-3p-n3.xqx", 3, 3},
      // CUPS's copies=2 made by pstops before the driver: six pages.
      {"xqx-m1212nf-3p-copies2.xqx", 6, 1},
  };
  for (const Case& c : cases) {
    ExpectDriverStream(kStreams + c.file, PageCounter::Format::kXqx, c.pages, c.copies);
  }
}

TEST(XqxTest, ADriverStreamCutShortIsNotCounted) {
  const std::string whole = ReadFile(kStreams + "xqx-p1005-3p.xqx");
  const size_t start = whole.find(",XQX");
  ASSERT_NE(std::string::npos, start);
  const std::string stream = whole.substr(start);
  // Cut inside the first record, inside raster data, and before the last
  // page's end.
  ExpectCutShortUncountable(CountXqx, stream, {size_t{10}, stream.size() / 2, stream.size() - 40});
}

void Put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
}

enum : uint32_t { kDocStart = 1, kDocEnd = 2, kPageStart = 3, kPageEnd = 4, kRaster = 7 };
constexpr uint32_t kCopies = 0x20000005;
constexpr uint32_t kResolution = 0x20000008;

// A record of 4-byte items (id, value).
std::string Record(uint32_t type, std::vector<std::pair<uint32_t, uint32_t>> items = {}) {
  std::string record;
  Put32(record, type);
  Put32(record, static_cast<uint32_t>(items.size()));
  for (const auto& item : items) {
    Put32(record, item.first);
    Put32(record, 4);
    Put32(record, item.second);
  }
  return record;
}
std::string Raster(uint32_t data, uint32_t claimed) {
  std::string record;
  Put32(record, kRaster);
  Put32(record, claimed);
  return record + std::string(data, '\xff');
}

std::string Page(uint32_t copies) {
  return Record(kPageStart, {{kCopies, copies}, {kResolution, 600}}) + Raster(30, 30) +
         Record(kPageEnd);
}

TEST(XqxTest, FollowsTheRecordRules) {
  struct Case {
    const char* name;
    std::string stream;
    long pages;  // -1: not countable
    long copies;
  };
  const std::string doc = ",XQX" + Record(kDocStart, {{0x10000005, 1}});
  const std::string end = Record(kDocEnd);
  std::string longItem = Record(kPageStart, {{kResolution, 600}});
  longItem[15] = 0x7f;  // its item claims 127 bytes, more than are left
  std::string hugeItem = Record(kPageStart, {{kResolution, 600}});
  hugeItem[12] = 0x7f;  // its item claims 2 GiB
  std::string manyItems = Record(kDocStart);
  manyItems[4] = 0x7f;
  const Case cases[] = {
      {"two pages", doc + Page(1) + Page(1) + end, 2, 1},
      {"copies of each page", doc + Page(2) + Page(2) + end, 2, 2},
      {"copies that change: impressions", doc + Page(1) + Page(3) + end, 4, 1},
      {"no page", doc + end, 0, 1},
      {"the closing PJL ends the stream", doc + Page(1) + end + "\x1b%-12345X@PJL EOJ\n", 1, 1},
      {"no signature", Record(kDocStart) + Page(1), -1, 1},
      {"end of page without a start", doc + Record(kPageEnd) + Page(1) + end, -1, 1},
      {"a page inside a page", doc + Record(kPageStart) + Page(1) + end, -1, 1},
      {"raster outside a page", doc + Raster(4, 4) + Page(1) + end, -1, 1},
      {"the stream ends inside a page", doc + Record(kPageStart) + Raster(4, 4), -1, 1},
      {"raster past the end", doc + Record(kPageStart) + Raster(4, 40), -1, 1},
      {"raster of absurd length", doc + Record(kPageStart) + Raster(4, 0x7fffffff), -1, 1},
      {"an item past the end", doc + longItem + Record(kPageEnd), -1, 1},
      {"an item of absurd length", doc + hugeItem + Record(kPageEnd) + end, -1, 1},
      {"a record of absurd item count", doc + manyItems + Page(1), -1, 1},
      {"a record cut short", doc + Page(1) + end.substr(0, 5), -1, 1},
      {"copies past the bounds", doc + Page(10000) + end, -1, 1},
  };
  for (const Case& c : cases) ExpectRuleCount(CountXqx, c.name, c.stream, c.pages, c.copies);
}

}  // namespace
