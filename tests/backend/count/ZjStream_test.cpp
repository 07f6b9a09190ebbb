// ZjStream pages and copies: streams made by foo2zjs and foo2hp through
// their CUPS queues, then small streams built here, one per rule.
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
TEST(ZjStreamTest, CountsWhatTheDriversMade) {
  struct Case {
    const char* file;
    long pages;
    long copies;
  };
  const Case cases[] = {
      {"zjs-lj1020-1p.zjs", 1, 1},
      {"zjs-lj1020-3p.zjs", 3, 1},
      // CUPS's copies=2 made by pstops before the driver: six pages.
      {"zjs-lj1020-3p-copies2.zjs", 6, 1},
      // The driver's own copies (-n2): three pages the printer makes twice.
      {"zjs-lj1020-3p-n2.zjs", 3, 2},
      // Duplex of three pages: two sheets, the last back side blank.
      {"zjs-p1606dn-3p-duplex.zjs", 4, 1},
      // foo2hp's colour stream, with its plane chunks.
      {"zjs-clj1600-3p.zjs", 3, 1},
      // The magicolor's stream, whose chunks leave the item bytes at 0.
      {"zjs-mc2300dl-3p.zjs", 3, 1},
  };
  for (const Case& c : cases) {
    ExpectDriverStream(kStreams + c.file, PageCounter::Format::kZjStream, c.pages, c.copies);
  }
}

TEST(ZjStreamTest, ADriverStreamCutShortIsNotCounted) {
  const std::string whole = ReadFile(kStreams + "zjs-lj1020-3p.zjs");
  const size_t start = whole.find("JZJZ");
  ASSERT_NE(std::string::npos, start);
  const std::string stream = whole.substr(start);
  // Cut inside the first chunk's header, inside a page's data, and inside
  // the document's closing chunk.
  ExpectCutShortUncountable(CountZjStream, stream,
                            {size_t{10}, stream.size() / 2, stream.size() - 40});
}

void Put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
}

// A chunk: its header, 12-byte items (id, value) and `data` bytes.
std::string Chunk(uint32_t type, std::vector<std::pair<uint16_t, uint32_t>> items = {},
                  size_t data = 0) {
  std::string body;
  for (const auto& item : items) {
    Put32(body, 12);
    body += static_cast<char>(item.first >> 8);
    body += static_cast<char>(item.first & 0xff);
    body += '\x01';
    body += '\0';
    Put32(body, item.second);
  }
  body += std::string(data, '\xa5');
  std::string chunk;
  Put32(chunk, static_cast<uint32_t>(16 + body.size()));
  Put32(chunk, type);
  Put32(chunk, static_cast<uint32_t>(items.size()));
  chunk += static_cast<char>(items.size() * 12 >> 8);
  chunk += static_cast<char>(items.size() * 12 & 0xff);
  chunk += "ZZ";
  return chunk + body;
}

enum : uint32_t { kDocStart = 0, kDocEnd = 1, kPageStart = 2, kPageEnd = 3, kJbigData = 5 };
constexpr uint16_t kCopies = 4;
constexpr uint16_t kResolution = 8;

std::string Page(uint32_t copies) {
  return Chunk(kPageStart, {{kResolution, 600}, {kCopies, copies}}) + Chunk(kJbigData, {}, 40) +
         Chunk(kPageEnd);
}

TEST(ZjStreamTest, FollowsTheChunkRules) {
  struct Case {
    const char* name;
    std::string stream;
    long pages;  // -1: not countable
    long copies;
  };
  const std::string doc = "JZJZ" + Chunk(kDocStart, {{0, 0}, {2, 1}});
  const std::string end = Chunk(kDocEnd);
  std::string header = Chunk(kPageEnd);
  std::string small = header;
  small[3] = 8;  // a chunk that claims less than its own header
  std::string huge = header;
  huge[0] = 0x7f;  // a chunk of 2 GiB
  std::string unsigned_chunk = header;
  unsigned_chunk[15] = 'Y';
  std::string overrun = Chunk(kPageStart, {{kCopies, 2}});
  overrun[19] = 40;  // its one item claims more than the chunk holds
  const Case cases[] = {
      {"two pages", doc + Page(1) + Page(1) + end, 2, 1},
      {"copies of each page", doc + Page(3) + Page(3) + end, 2, 3},
      {"copies that change: impressions", doc + Page(1) + Page(2) + end, 3, 1},
      {"copies of 0 are one", doc + Page(0) + end, 1, 1},
      {"no page", doc + end, 0, 1},
      {"a page without the document's end", doc + Page(1), 1, 1},
      {"the closing PJL ends the stream",
       doc + Page(1) + end + "\x1b%-12345X@PJL EOJ\n\x1b%-12345X", 1, 1},
      {"no signature", Chunk(kDocStart) + Page(1), -1, 1},
      {"end of page without a start", doc + Chunk(kPageEnd) + Page(1) + end, -1, 1},
      {"a page inside a page", doc + Chunk(kPageStart) + Page(1) + end, -1, 1},
      {"the stream ends inside a page", doc + Chunk(kPageStart) + Chunk(kJbigData, {}, 8), -1, 1},
      {"a chunk smaller than its header", doc + Page(1) + small + end, -1, 1},
      {"a chunk of absurd size", doc + Page(1) + huge + end, -1, 1},
      {"a chunk past the end", doc + Page(1) + Chunk(kJbigData, {}, 100).substr(0, 60), -1, 1},
      {"a header cut short", doc + Page(1) + end.substr(0, 9), -1, 1},
      {"a chunk without ZZ", doc + Page(1) + unsigned_chunk + end, -1, 1},
      {"items overrunning their chunk", doc + overrun + Chunk(kPageEnd) + end, -1, 1},
      {"copies past the bounds", doc + Page(10000) + end, -1, 1},
  };
  for (const Case& c : cases) ExpectRuleCount(CountZjStream, c.name, c.stream, c.pages, c.copies);
}

}  // namespace
