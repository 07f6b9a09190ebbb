// PCL counting: the streams real drivers made (listed with what they must
// count in streams/pcl/cases.txt), and small streams written byte by byte,
// one per rule of what moves paper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/ByteSource.h"
#include "count/Languages.h"

namespace {

// Checks PCL counting against recorded driver streams, hand-written sequences and the limits of
// size and page count. Recorded files take the full path from header to result, and a companion
// test compares the table with the script that makes them, so neither can grow alone. The
// hand-written streams go straight to CountPcl, where a payload wrongly read as text changes the
// number of ejected pages. A large raster job is then counted from memory and from a file, and the
// two must agree.
const std::string kStreams = KV_PCL_STREAMS;

TEST(PclTest, DriverStreamsCountTheirDocumentsPagesAndCopies) {
  const std::vector<ColumnCase> cases = ReadColumnCases(kStreams);
  // Keeps an unreadable or shortened table from passing as a loop with nothing to check.
  ASSERT_GE(cases.size(), 15u) << "cases.txt was not read";
  for (const ColumnCase& one : cases) {
    // The whole way a job goes: PJL header, sniffing, the counter.
    const PageCounter::Result result = CountStreamFile(kStreams + "/" + one.file);
    EXPECT_EQ(PageCounter::Format::kPcl, result.format) << one.file;
    EXPECT_EQ(one.pages, result.pages) << one.file << ":" << one.made << " " << result.why;
    EXPECT_EQ(one.copies, result.copies) << one.file << ":" << one.made;
  }
}

// Compares names in both directions: a file made by the script must be listed, and the totals must
// match, so a row for a file the script does not make fails as well.
TEST(PclTest, EveryFixtureHasItsCase) {
  // A set drops repeated rows, so listing a file twice does not upset the total.
  std::set<std::string> listed;
  for (const ColumnCase& one : ReadColumnCases(kStreams)) listed.insert(one.file);
  std::ifstream script(kStreams + "/make.sh");
  std::string word;
  int made = 0;
  while (script >> word) {
    // The length test comes first so that size() - 4 cannot wrap around for short words. A word
    // such as one.pcl is taken, while "$dir"/one.pcl is passed over for its opening quote.
    if (word.size() > 4 && word.compare(word.size() - 4, 4, ".pcl") == 0 && word[0] != '"') {
      ++made;
      EXPECT_EQ(1u, listed.count(word)) << word << " is made by make.sh but has no case";
    }
  }
  // made counts occurrences, not distinct names, so a file named twice in the script fails here. A
  // script that cannot be opened leaves it at 0.
  EXPECT_EQ(static_cast<int>(listed.size()), made);
}

// stated tells copies set by the stream from the default of one; both may read 1 in copies.
struct ByteCase {
  const char* name;
  std::string bytes;
  long pages;  // -1: uncountable
  long copies;
  bool stated;
};

// Joining at run time keeps the escape byte apart from what follows. In one literal, \x1bE would
// be taken as a single hex escape, because E is a hex digit.
std::string Esc(const std::string& rest) { return "\x1b" + rest; }

// A string of its own for the same reason: text such as "b" written right after \x0c would be read
// as another hex digit.
const std::string kFf = "\x0c";
const std::string kUel = Esc("%-12345X");

// Copies that change become impressions: two copies of page a and three of page b give 5 pages and
// 1 copy. A reset works the same way, 2 + 1 = 3. In ESC&l1o2a3X the lowercase letters end a
// parameter and keep the sequence open, so the final 3X sets three copies. In the five-page case
// the size, tray, duplex and side commands print a, b, c and d, and the form feed prints e.
TEST(PclTest, WhatMovesPaper) {
  const ByteCase cases[] = {
      {"text pages ended by form feeds", Esc("E") + "one" + kFf + "two" + kFf + Esc("E"), 2, 1,
       false},
      {"form feeds inside raster rows and their planes are data",
       Esc("E") + Esc("*r1A") + Esc("*b3W") + "\x0c\x0c\x0c" + Esc("*b2m2V") + "\x0c\x0c" +
           Esc("*b2W") + "\x0c\x1b" + Esc("*rC") + kFf + Esc("E"),
       1, 1, false},
      {"a font, a pattern and configuration carry data but draw nothing",
       Esc("E") + Esc(")s4W") + "\x0c\x0c\x0c\x0c" + Esc("*c2W") + "\x0c\x0c" + Esc("*g3W") +
           "\x0c\x0c\x0c" + Esc("*v1W") + "\x0c" + Esc("E"),
       0, 1, false},
      {"a form feed ejects a blank sheet", Esc("E") + kFf + Esc("E"), 1, 1, false},
      {"a reset ejects only a page with marks",
       Esc("E") + Esc("&l26A") + Esc("E") + "x" + Esc("E") + Esc("E"), 1, 1, false},
      {"spaces and line ends are no marks", Esc("E") + "  \r\n\t" + Esc("E"), 0, 1, false},
      {"ESC&l0H prints a page with marks only",
       Esc("E") + "a" + Esc("&l0H") + Esc("&l0H") + "b" + Esc("&l0H") + Esc("E"), 2, 1, false},
      {"a page size, a tray, duplex or a side change print the page in hand",
       "a" + Esc("&l26A") + "b" + Esc("&l4H") + "c" + Esc("&l1S") + "d" + Esc("&a2G") + "e" + kFf,
       5, 1, false},
      {"the last page without a form feed is printed at the end", Esc("E") + "a" + kFf + "b", 2, 1,
       false},
      {"a rectangle fill marks the page", Esc("*c300a300b0P") + Esc("E"), 1, 1, false},
      {"transparent print data marks the page and its 0x0C is printed",
       Esc("&p2X") + "\x0c\x0c" + Esc("E"), 1, 1, false},
      {"HP-GL/2 draws and its 0x0C is no form feed",
       Esc("E") + Esc("%0B") + "IN;SP1;PD100,100;LB\x0c\x03;" + Esc("%0A") + kFf + Esc("E"), 1, 1,
       false},
      {"HP-GL/2 left by a UEL, its page printed at the job's end",
       Esc("%1B") + "PD;\x0c" + kUel + "x" + kFf, 2, 1, false},
      {"HP-GL/2 that only sets up draws nothing",
       Esc("%1B") + "BP1,\"PD LB\";IN;SP1;PU100,100;" + Esc("%1A") + Esc("E") + Esc("%0B") +
           "in;sc0,100,0,100;" + Esc("E") + Esc("%0B") + "ci50;" + Esc("%0A") + Esc("E"),
       1, 1, false},
      {"a UEL ends the job and prints its page", "a" + kUel + "@PJL EOJ\r\n" + kUel, 1, 1, false},
      {"PCL jobs after a UEL and their PJL are counted, each with its own copies",
       Esc("E") + kUel + "@PJL ENTER LANGUAGE=PCL\r\n" + Esc("E") + "a" + kFf + Esc("&l2X") + kUel +
           "@PJL ENTER LANGUAGE=PCL3GUI\n" + "b" + kFf + kUel,
       2, 1, true},
      {"another language after a UEL is not counted as PCL",
       "a" + kFf + kUel + "@PJL ENTER LANGUAGE=PCLXL\n) HP-PCL XL;2;0\r\n", -1, 1, false},
      {"display functions print form feeds", Esc("Y") + "a\x0c\x0c" + Esc("Z") + Esc("E"), 1, 1,
       false},
      {"uniform copies", Esc("&l2X") + "a" + kFf + "b" + kFf, 2, 2, true},
      {"copies stated as 1", Esc("&l1X") + "a" + kFf, 1, 1, true},
      {"copies changed between pages fold into impressions",
       Esc("&l2X") + "a" + kFf + Esc("&l3X") + "b" + kFf, 5, 1, true},
      {"copies set on a page apply to it", "a" + Esc("&l4X") + kFf, 1, 4, true},
      {"a reset brings back one copy", Esc("&l2X") + "a" + kFf + Esc("E") + "b" + kFf, 3, 1, true},
      {"combined sequence with its lowercase parameters",
       Esc("&l1o2a3X") + Esc("*b2m3W") + "\x0c\x0c\x0c" + kFf, 1, 3, true},
      {"a long HP-GL/2 section is taken as drawing",
       Esc("%0B") + "IN;" + std::string(100000, ';') + Esc("%0A") + Esc("E"), 1, 1, false},
      {"raster rows going on after ESC*b#Y without an escape",
       Esc("*b9m") + Esc("*b20Y") +
           "0v2v\x0c\x0c"
           "3w\x0c\x0c\x0c"
           "0v1w\x0c" +
           Esc("*rC") + kFf + Esc("E"),
       1, 1, false},
      {"the text scale mode ESC&k#W carries no data",
       Esc("&k1W") + Esc("&l2X") + Esc("E") + Esc("&k5W") + Esc("*b2M") + kFf, 1, 1, true},
      {"a macro's definition ejects nothing",
       Esc("&f7Y") + Esc("&f0X") + "form" + kFf + Esc("&f1X") + Esc("E"), 0, 1, false},
      {"each run of a macro plays its form feeds",
       Esc("&f7Y") + Esc("&f0X") + "form" + kFf + Esc("&f1X") + Esc("&f2X") + Esc("&f3X") +
           Esc("E"),
       2, 1, false},
      {"a macro that draws marks the page it runs on",
       Esc("&f3y0X") + "logo" + Esc("&f1X") + Esc("&f3y2X") + Esc("E"), 1, 1, false},
      {"a deleted macro does nothing",
       Esc("&f3y0X") + "logo" + kFf + Esc("&f1X") + Esc("&f3y8X") + Esc("&f3y2X") + Esc("E"), 0, 1,
       false},
      {"a broken sequence gives its byte back", "a" + Esc("&l") + kFf + "b" + kFf, 2, 1, false},
      {"a payload cut short ends the job with its page",
       Esc("E") + "a" + kFf + Esc("*r1A") + Esc("*b100W") + "abc", 2, 1, false},
      {"an empty stream prints nothing", "", 0, 1, false},
      {"a payload past the bounds", Esc("*b99999999999W") + "a" + kFf, -1, 1, false},
      {"a nine-digit payload past the bounds", Esc("*b999999999W") + "a" + kFf, -1, 1, false},
      {"a row of leading zeros carries its data", Esc("*b0003W") + "\x0c\x0c\x0c" + kFf, 1, 1,
       false},
      {"a signed row length is read as PCL reads it",
       Esc("*b-2W") + "\x0c" + Esc("*b+2W") + "\x0c\x0c" + kFf, 2, 1, false},
      {"copies past the bounds", Esc("&l10000X") + "a" + kFf, -1, 1, false},
      {"rows back to back, compression modes between them, then another command",
       Esc("*r1A") + Esc("*b2M") + Esc("*b3W") + "\x0c\x1b\x0c" + Esc("*b0M") + Esc("*b2W") +
           "\x1b\x0c" + Esc("*b2V") + "\x0c\x0c" + Esc("&l2X") + Esc("*rC") + kFf,
       1, 2, true},
      {"a compression mode after a row whose group goes on carries data",
       Esc("*b1W") + "\x0c" + Esc("*b3M") + "2W\x0c\x0c" + kFf, 1, 1, false},
      {"a compression mode at the stream's end", Esc("*b1W") + "a" + Esc("*b2M"), 1, 1, false},
  };
  // Several cases depend on exact skipping. After ESC*b20Y the group goes on without an escape,
  // and its rows of 0, 2, 3, 0 and 1 bytes hide six 0x0C, so only the form feed after ESC*rC
  // ejects. A row length of -2 carries nothing, so the 0x0C after it ejects a blank sheet; +2
  // skips two bytes, and the last form feed makes the second page.
  for (const ByteCase& one : cases) {
    ByteSource in(one.bytes.data(), one.bytes.size());
    const StreamCount count = CountPcl(in);
    EXPECT_EQ(one.pages, count.pages) << one.name << " " << count.why;
    if (one.pages < 0) {
      EXPECT_FALSE(count.why.empty()) << one.name;
      // Copies and the stated flag are checked only for streams that could be counted.
      continue;
    }
    EXPECT_EQ(one.copies, count.copies) << one.name;
    // Compared apart from copies because ESC&l1X and no command at all both give one copy.
    EXPECT_EQ(one.stated, count.copiesInStream) << one.name;
  }
}

// Raster rows are read straight from the reader's window while they lie
// whole in it; those cut by its end go the general way. Rows of every length
// from 1 to 251 bytes, holding escapes and form feeds, with compression modes
// between them (one carrying its group on), cross the window's end at every
// offset: the file counts as the same bytes in memory do.
TEST(PclTest, RasterRowsAcrossTheReadersWindow) {
  std::string page = Esc("*r1A");
  for (int row = 0; row < 2000; ++row) {
    // Runs from 1 to 251 and starts over: row 250 has 251 bytes and row 251 has 1.
    const int length = 1 + row % 251;
    // Cycles through modes 0 to 3. The mode must not alter how many bytes a row carries, since the
    // payloads here are not really compressed.
    if (row % 7 == 0) page += Esc("*b" + std::to_string(row % 4) + "M");
    if (row % 11 == 0) {
      // Leaves out the escape before the length: row 11 is written ESC*b2M12W, so the mode command
      // has to be followed by a row of the same group.
      page += Esc("*b2M") + std::to_string(length) + "W";
    } else {
      page += Esc("*b" + std::to_string(length) + "W");
    }
    // The payload repeats form feed, escape, * and b. A reader that lost its place would find a
    // page end or the start of another raster command, and the total would change.
    for (int i = 0; i < length; ++i) page += "\x0c\x1b*b"[i % 4];
  }
  // The only form feed in the block that is not row data, so one block is one page.
  page += Esc("*rC") + kFf;
  // The rows of a page hold 251,028 bytes of payload, so twenty pages come to more than 5 million,
  // well over two windows.
  const int pages = 20;
  std::string stream = Esc("E");
  for (int i = 0; i < pages; ++i) stream += page;
  stream += Esc("E");
  ASSERT_GT(stream.size(), 2 * ByteSource::kWindow);

  // Counted from memory first, so a failure in the file count alone points to the window and not
  // to the rules for rows.
  ByteSource memory(stream.data(), stream.size());
  const StreamCount fromMemory = CountPcl(memory);
  EXPECT_EQ(pages, fromMemory.pages) << fromMemory.why;

  TempDir dir;
  // Uses the same bytes through a file, where rows and commands are cut by the window's end and
  // must be joined again.
  const StreamCount fromFile = CountStreamThroughFile(CountPcl, dir / "rows.pcl", stream);
  EXPECT_EQ(pages, fromFile.pages) << fromFile.why;
}

TEST(PclTest, MorePagesThanTheBoundAreUncountable) {
  // A form feed on an empty page ejects a blank sheet, so this string is exactly kMaxPages pages
  // long.
  const std::string atBound(kMaxPages, '\x0c');
  ByteSource fits(atBound.data(), atBound.size());
  // The bound is inclusive: kMaxPages is still counted, and one page more is refused.
  EXPECT_EQ(kMaxPages, CountPcl(fits).pages);

  const std::string past = atBound + kFf;
  ByteSource over(past.data(), past.size());
  const StreamCount count = CountPcl(over);
  EXPECT_EQ(-1, count.pages);
  // The refusal has to come with a reason, as in the table of cases.
  EXPECT_FALSE(count.why.empty());

  // A macro of a thousand form feeds run past the bound.
  std::string macro = Esc("&f1y0X") + std::string(1000, '\x0c') + Esc("&f1X");
  // The loop runs kMaxPages / 1000 + 1 times, which at a thousand sheets a run goes past the bound
  // even when the division leaves a remainder.
  for (int run = 0; run <= kMaxPages / 1000; ++run) macro += Esc("&f2X");
  ByteSource runs(macro.data(), macro.size());
  // The form feeds are written only once, in the definition, which ejects nothing by itself. The
  // bound must therefore apply to pages played by the runs and not to bytes read.
  EXPECT_EQ(-1, CountPcl(runs).pages);
}

}  // namespace
