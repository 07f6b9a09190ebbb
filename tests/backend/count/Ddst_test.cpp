// DDST pages and copies: streams made by foo2ddst through its CUPS queue,
// then small streams built here, one per rule.
#include <gtest/gtest.h>

#include <string>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

const std::string kStreams = KV_STREAMS_DIR "/host/";

// Expected counts follow from each document and the queue's options (see
// streams/host/cases.txt).
TEST(DdstTest, CountsWhatTheDriverMade) {
  struct Case {
    const char* file;
    long pages;
    long copies;
  };
  const Case cases[] = {
      {"ddst-sp112-1p.ddst", 1, 1},
      {"ddst-sp112-3p.ddst", 3, 1},
      // The driver's own copies (-n2): the printer makes each page twice.
      {"ddst-sp112-3p-n2.ddst", 3, 2},
  };
  for (const Case& c : cases) {
    ExpectDriverStream(kStreams + c.file, PageCounter::Format::kDdst, c.pages, c.copies);
  }
}

TEST(DdstTest, ADriverStreamCutShortIsNotCounted) {
  const std::string stream = ReadFile(kStreams + "ddst-sp112-3p.ddst");
  // Cut inside a PJL line, inside a page's image, and before the last
  // page's end.
  ExpectCutShortUncountable(CountDdst, stream,
                            {size_t{160}, stream.size() / 2, stream.size() - 50});
}

std::string Page(const std::string& copies, size_t image) {
  return "@PJL SET PAGESTATUS=START\r\n@PJL SET COPIES=" + copies +
         "\r\n@PJL SET IMAGELEN=" + std::to_string(image) + "\r\n" + std::string(image, '@') +
         "@PJL SET PAGESTATUS=END\r\n";
}

TEST(DdstTest, FollowsThePageRules) {
  struct Case {
    const char* name;
    std::string stream;
    long pages;  // -1: not countable
    long copies;
  };
  const std::string job = "\x1b%-12345X@PJL\r\n@PJL SET COMPRESS=JBIG\r\n";
  const std::string end = "@PJL EOJ\r\n\x1b%-12345X\r\n";
  const Case cases[] = {
      {"two pages", job + Page("1", 20) + Page("1", 0) + end, 2, 1},
      {"copies of each page", job + Page("4", 9) + Page("4", 9) + end, 2, 4},
      {"copies that change: impressions", job + Page("1", 9) + Page("2", 9) + end, 3, 1},
      {"an image holding PJL-like bytes is skipped",
       job + "@PJL SET PAGESTATUS=START\r\n@PJL SET IMAGELEN=25\r\n@PJL SET PAGESTATUS=END\r\n" +
           "@PJL SET PAGESTATUS=END\r\n" + end,
       1, 1},
      {"the closing UEL ends the job", job + Page("1", 5) + end + "garbage", 1, 1},
      {"no page", job + end, -1, 1},
      {"end of page without a start", job + "@PJL SET PAGESTATUS=END\r\n" + Page("1", 5), -1, 1},
      {"a page inside a page", job + "@PJL SET PAGESTATUS=START\r\n" + Page("1", 5) + end, -1, 1},
      {"the stream ends inside a page", job + "@PJL SET PAGESTATUS=START\r\n", -1, 1},
      {"an image past the end", job + Page("1", 50).substr(0, 100), -1, 1},
      {"an image of absurd length", job + Page("1", 5).replace(60, 1, "999999999"), -1, 1},
      {"an image outside a page", job + "@PJL SET IMAGELEN=4\r\nabcd" + Page("1", 5), -1, 1},
      {"a line with no end", job + "@PJL SET " + std::string(300, 'X'), -1, 1},
      {"bytes outside PJL", job + Page("1", 5) + "junk\r\n" + end, -1, 1},
      {"unreadable copies", job + Page("two", 5) + end, -1, 1},
      {"copies past the bounds", job + Page("10000", 5) + end, -1, 1},
  };
  for (const Case& c : cases) ExpectRuleCount(CountDdst, c.name, c.stream, c.pages, c.copies);
}

}  // namespace
