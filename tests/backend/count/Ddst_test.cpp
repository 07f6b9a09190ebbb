// DDST pages and copies: streams made by foo2ddst through its CUPS queue,
// then small streams built here, one per rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PageCounter.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

const std::string kStreams = KV_STREAMS_DIR "/host/";

PageCounter::Result CountFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const PageCounter::Result result = PageCounter::Count(fd);
  close(fd);
  return result;
}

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
    const PageCounter::Result result = CountFile(kStreams + c.file);
    EXPECT_EQ(PageCounter::Format::kDdst, result.format) << c.file;
    EXPECT_EQ(c.pages, result.pages) << c.file << ": " << result.why;
    EXPECT_EQ(c.copies, result.copies) << c.file;
    EXPECT_TRUE(result.copiesInStream) << c.file;
  }
}

TEST(DdstTest, ADriverStreamCutShortIsNotCounted) {
  const std::string stream = ReadFile(kStreams + "ddst-sp112-3p.ddst");
  // Cut inside a PJL line, inside a page's image, and before the last
  // page's end.
  for (size_t cut : {size_t{160}, stream.size() / 2, stream.size() - 50}) {
    ByteSource in(stream.data(), cut);
    const StreamCount count = CountDdst(in);
    EXPECT_EQ(-1, count.pages) << "cut at " << cut;
    EXPECT_FALSE(count.why.empty()) << "cut at " << cut;
  }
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
  for (const Case& c : cases) {
    ByteSource in(c.stream.data(), c.stream.size());
    const StreamCount count = CountDdst(in);
    EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
    if (c.pages >= 0) {
      EXPECT_EQ(c.copies, count.copies) << c.name;
      EXPECT_TRUE(count.copiesInStream) << c.name;
    } else {
      EXPECT_FALSE(count.why.empty()) << c.name;
    }
  }
}

}  // namespace
