// Who makes a job's copies, and so how many are charged: every combination
// of a file or the filters' stream, copies stated in the stream or not, and
// the queue's PPD leaving them to the printer or to the filters.
#include "ChargedCopies.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

using ChargedCopies::Maker;

TEST(ChargedCopiesTest, EveryCombinationOfWhereCopiesAreMade) {
  struct Case {
    bool fromFile;
    long jobCopies;
    Maker maker;
    long streamCopies;
    bool inStream;
    long charged;
  };
  const Case cases[] = {
      // Given a file, the backend sends it jobCopies times: the product.
      {true, 3, Maker::kPrinter, 1, false, 3},
      {true, 3, Maker::kFilters, 1, false, 3},
      {true, 3, Maker::kPrinter, 2, true, 6},
      {true, 3, Maker::kFilters, 2, true, 6},
      {true, 1, Maker::kPrinter, 4, true, 4},
      {true, 2, Maker::kPrinter, 1, true, 2},  // the stream says 1 itself
      // Fed by the filters, the stream's own copies, never the argument.
      {false, 3, Maker::kPrinter, 2, true, 2},
      {false, 3, Maker::kFilters, 2, true, 2},
      {false, 3, Maker::kPrinter, 1, true, 1},
      // A stream silent on copies: the printer makes the job's copies...
      {false, 3, Maker::kPrinter, 1, false, 3},
      {false, 1, Maker::kPrinter, 1, false, 1},
      // ...unless the filters made them, as pages of the stream.
      {false, 3, Maker::kFilters, 1, false, 1},
      // Nonsense below 1 counts as 1.
      {false, 0, Maker::kPrinter, 1, false, 1},
      {true, -4, Maker::kPrinter, 0, false, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.charged,
              ChargedCopies::Charged(c.fromFile, c.jobCopies, c.maker, c.streamCopies, c.inStream))
        << "file " << c.fromFile << " job " << c.jobCopies << " filters "
        << (c.maker == Maker::kFilters) << " stream " << c.streamCopies << " stated " << c.inStream;
}

TEST(ChargedCopiesTest, OnlyThePpdsManualCopiesKeywordDecides) {
  struct Case {
    const char* ppd;
    Maker maker;
  };
  const std::string padding(200000, 'x');
  const Case cases[] = {
      {"*PPD-Adobe: \"4.3\"\n*cupsManualCopies: True\n", Maker::kFilters},
      {"*PPD-Adobe: \"4.3\"\r\n*cupsManualCopies: True\r\n", Maker::kFilters},
      {"*PPD-Adobe: \"4.3\"\n*cupsManualCopies: False\n", Maker::kPrinter},
      {"*cupsManualCopies:True", Maker::kFilters},  // the last line, no line feed
      {"*cupsManualCopies: \"true\"\n", Maker::kFilters},
      // Absent: CUPS's default, false.
      {"*PPD-Adobe: \"4.3\"\n*cupsFilter: \"application/vnd.cups-raster 0 x\"\n", Maker::kPrinter},
      // Only at a line's start; a mention elsewhere is not the keyword.
      {"*% *cupsManualCopies: True\n", Maker::kPrinter},
      {"*cupsManualCopiesX: True\n", Maker::kPrinter},
      {"", Maker::kPrinter},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "q.ppd", c.ppd);
    std::string why;
    EXPECT_EQ(c.maker, ChargedCopies::FromPpd(dir / "q.ppd", why)) << c.ppd;
    EXPECT_EQ("", why);
  }
  // A keyword after an overlong line is still found; the line is not kept.
  WriteFile(dir / "long.ppd", "*JCLBegin: \"" + padding + "\"\n*cupsManualCopies: True\n");
  std::string why;
  EXPECT_EQ(Maker::kFilters, ChargedCopies::FromPpd(dir / "long.ppd", why));
  // Past the bound, nothing more is read.
  std::string huge(ChargedCopies::kMaxPpdBytes, '\n');
  WriteFile(dir / "huge.ppd", huge + "*cupsManualCopies: True\n");
  EXPECT_EQ(Maker::kPrinter, ChargedCopies::FromPpd(dir / "huge.ppd", why));
  EXPECT_EQ(Maker::kPrinter, ChargedCopies::FromPpd(dir / "missing.ppd", why));
  EXPECT_NE(std::string::npos, why.find("missing.ppd")) << why;
}

}  // namespace
