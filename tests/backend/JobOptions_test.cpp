// The job options that change the printed pages, read as CUPS writes them
// in the backend's options argument, and what they make of a document.
#include "JobOptions.h"

#include <gtest/gtest.h>

namespace {

TEST(JobOptionsTest, PrintedPagesFollowNumberUpThenRangesThenPageSet) {
  struct Case {
    const char* options;
    long pages;    // the document's pages
    long printed;  // worked out by hand from CUPS's documented rules
  };
  const Case cases[] = {
      {"", 7, 7},
      {"number-up=1", 7, 7},
      {"number-up=2", 7, 4},  // 1-2, 3-4, 5-6, 7
      {"number-up=4", 7, 2},
      {"number-up=16", 1, 1},
      {"number-up=2", 0, 0},
      {"page-ranges=1-3", 7, 3},
      {"page-ranges=2,5-6", 7, 3},
      {"page-ranges=5-20", 7, 3},  // past the end: only what exists
      {"page-ranges=9-12", 7, 0},
      {"page-ranges=3-", 7, 5},       // to the end
      {"page-ranges=1-4,3-5", 7, 5},  // overlapping ranges print once
      {"page-ranges=6,1-2", 7, 3},    // order does not matter
      // Ranges choose printed pages: after 2-up, 7 pages are 4 printed
      // pages, of which 1-3 are kept.
      {"number-up=2 page-ranges=1-3", 7, 3},
      {"number-up=2 page-ranges=4-9", 7, 1},
      {"page-set=odd", 7, 4},
      {"page-set=even", 7, 3},
      {"page-set=all", 7, 7},
      {"page-set=odd", 1, 1},
      {"page-set=even", 1, 0},
      {"number-up=2 page-set=even", 7, 2},
      {"page-ranges=2-6 page-set=odd", 7, 2},   // 3 and 5
      {"page-ranges=2-6 page-set=even", 7, 3},  // 2, 4, 6
      {"number-up=2 page-ranges=1-3 page-set=odd copies=5 collate=true", 7, 2},
      {"job-uuid=urn:uuid:1 number-up=4 job-originating-host-name=pc", 9, 3},
  };
  for (const Case& c : cases) {
    std::string problems;
    const JobOptions options = JobOptions::Parse(c.options, problems);
    EXPECT_EQ(c.printed, options.PrintedPages(c.pages)) << c.options << " of " << c.pages;
    EXPECT_EQ("", problems) << c.options;
  }
  std::string problems;
  EXPECT_EQ(-1, JobOptions::Parse("number-up=2", problems).PrintedPages(-1));
}

TEST(JobOptionsTest, MalformedOrUnboundedValuesAreIgnoredAndSaid) {
  struct Case {
    const char* options;
    long printed;  // of a 10-page document, the bad option left out
    const char* says;
  };
  const Case cases[] = {
      {"number-up=0", 10, "number-up"},
      {"number-up=-2", 10, "number-up"},
      {"number-up=101", 10, "number-up"},
      {"number-up=2x", 10, "number-up"},
      {"number-up=99999999999999999999", 10, "number-up"},
      {"page-ranges=", 10, "page-ranges"},
      {"page-ranges=0-3", 10, "page-ranges"},
      {"page-ranges=5-3", 10, "page-ranges"},
      {"page-ranges=1-3,,5", 10, "page-ranges"},
      {"page-ranges=a-b", 10, "page-ranges"},
      {"page-ranges=1-200000", 10, "page-ranges"},  // past kMaxPages
      {"page-ranges=-3", 10, "page-ranges"},
      {"page-set=both", 10, "page-set"},
      {"number-up=2 page-set=none", 5, "page-set"},
  };
  for (const Case& c : cases) {
    std::string problems;
    const JobOptions options = JobOptions::Parse(c.options, problems);
    EXPECT_EQ(c.printed, options.PrintedPages(10)) << c.options;
    EXPECT_NE(std::string::npos, problems.find(c.says)) << c.options << ": " << problems;
  }
  // More ranges than the bound: the list is refused as a whole.
  std::string many = "page-ranges=";
  for (size_t i = 1; i <= JobOptions::kMaxRanges + 1; ++i)
    many += (i > 1 ? "," : "") + std::to_string(2 * i);
  std::string problems;
  EXPECT_EQ(1000, JobOptions::Parse(many, problems).PrintedPages(1000));
  EXPECT_NE(std::string::npos, problems.find("page-ranges"));
  problems.clear();
  EXPECT_EQ(10, JobOptions::Parse("number-up=2 " + std::string(JobOptions::kMaxOptionsText, 'x'),
                                  problems)
                    .PrintedPages(10));
  EXPECT_FALSE(problems.empty());
}

TEST(JobOptionsTest, TheDescriptionNamesWhatApplies) {
  struct Case {
    const char* options;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"number-up=2", "2 por folha"},
      {"number-up=2 page-ranges=5,1-3,7-", "2 por folha, páginas 1-3,5,7-"},
      {"page-set=odd", "ímpares"},
      {"page-ranges=4 page-set=even", "páginas 4, pares"},
  };
  for (const Case& c : cases) {
    std::string problems;
    EXPECT_EQ(c.text, JobOptions::Parse(c.options, problems).Describe()) << c.options;
  }
}

}  // namespace
