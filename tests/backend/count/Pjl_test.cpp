// The PJL header's reader: what it keeps of each line form, where it leaves
// the stream, its bounds, and how its copies combine with a language's.
#include "count/Pjl.h"

#include <gtest/gtest.h>

#include <string>

#include "count/StreamCount.h"

namespace {

// Byte strings go through ReadPjl by way of a ByteSource, and the tests compare the header it
// returns and then the bytes still left in that source, so both what was parsed and where parsing
// stopped are fixed. The line bound is tried with headers grown around kMaxPjlLines. PjlCopies is
// tested apart from parsing, on headers filled in by hand, since it works from the parsed numbers
// and the language's own copies.
const std::string kUel = "\x1b%-12345X";

struct HeaderCase {
  const char* name;
  std::string bytes;
  bool present;
  long copies;
  long qty;
  // Expected in capitals whatever the stream wrote: `language=pclxl` must come back as PCLXL.
  // Empty when no language was entered.
  const char* language;
  // What the stream holds from where the reader stopped.
  std::string rest;
  bool trusted;  // no `why`
};

TEST(PjlTest, ReadsEachFormOfTheHeader) {
  // Strings with embedded NULs are built with an explicit length, because the plain constructor
  // would stop at the first one. In the JOB case COPIES=4 is dropped by JOB, while QTY=2, set
  // inside the job, outlasts the UEL that follows: copies 0, qty 2.
  const HeaderCase cases[] = {
      {"no header", "%!PS-Adobe-3.0\n", false, 0, 0, "", "%!PS-Adobe-3.0\n", true},
      {"LF line ends", kUel + "@PJL\n@PJL SET COPIES=3\n@PJL ENTER LANGUAGE=PCL\n\033E", true, 3, 0,
       "PCL", "\033E", true},
      {"CR LF line ends", kUel + "@PJL\r\n@PJL SET QTY=2\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS",
       true, 0, 2, "POSTSCRIPT", "%!PS", true},
      {"CR alone ends lines",
       kUel + "@PJL\r@PJL SET COPIES=2\r@PJL ENTER LANGUAGE=POSTSCRIPT\r%!PS", true, 2, 0,
       "POSTSCRIPT", "%!PS", true},
      {"blanks around the equals sign",
       kUel + "@PJL SET COPIES = 4\n@PJL ENTER LANGUAGE = PDF\n%PDF", true, 4, 0, "PDF", "%PDF",
       true},
      {"commands in any case",
       kUel + "@PJL set Copies=5\n@pjl Set qty =2\n@PJL enter language=pclxl\n)", true, 5, 2,
       "PCLXL", ")", true},
      {"JOB, COMMENT and other variables pass by",
       kUel + "@PJL JOB NAME=\"a = b\" DISPLAY=\"1 root\"\n@PJL COMMENT COPIES=9\n"
              "@PJL SET RESOLUTION=600\n@PJL SET LPARM : PCL SYMSET = PC8\n"
              "@PJL ENTER LANGUAGE=PCL\n\033E",
       true, 0, 0, "PCL", "\033E", true},
      {"the language begins at once after ENTER's line", kUel + "@PJL ENTER LANGUAGE=PCL\n\n\033E",
       true, 0, 0, "PCL", "\n\033E", true},
      {"Ctrl-D, NULs and blanks before and between",
       std::string("\x04\0\0 \t", 5) + kUel + "\r\n\x04@PJL SET COPIES=2\n \t" +
           std::string("\0", 1) + "@PJL ENTER LANGUAGE=PCL\n\033E",
       true, 2, 0, "PCL", "\033E", true},
      {"a header without ENTER LANGUAGE", kUel + "@PJL SET QTY=3\n%!PS", true, 0, 3, "", "%!PS",
       true},
      {"a header ending with the data", kUel + "@PJL SET COPIES=2", true, 2, 0, "", "", true},
      {"the last SET wins", kUel + "@PJL SET COPIES=2\n@PJL SET COPIES=7\n", true, 7, 0, "", "",
       true},
      // HP's environments: SET changes the current one until a reset
      // condition (UEL outside a job, JOB, EOJ, RESET) loads the user
      // defaults, which DEFAULT changes.
      {"a UEL drops what SET said", kUel + "@PJL SET COPIES=4\n" + kUel + "@PJL\n%!PS", true, 0, 0,
       "", "%!PS", true},
      {"JOB resets, SET after it holds",
       kUel + "@PJL SET COPIES=4\n@PJL JOB\n@PJL SET QTY=2\n" + kUel + "@PJL\n%!PS", true, 0, 2, "",
       "%!PS", true},
      {"DEFAULT then RESET changes this job",
       kUel + "@PJL DEFAULT COPIES=6\n@PJL RESET\n@PJL ENTER LANGUAGE=PCL\n\033E", true, 6, 0,
       "PCL", "\033E", true},
      {"DEFAULT alone waits for a reset",
       kUel + "@PJL DEFAULT COPIES=6\n@PJL ENTER LANGUAGE=PCL\n\033E", true, 0, 0, "PCL", "\033E",
       true},
      {"copies of zero", kUel + "@PJL SET COPIES=0\n", true, 0, 0, "", "", false},
      {"copies past the bound", kUel + "@PJL SET QTY=10000\n", true, 0, 0, "", "", false},
      {"copies of absurd length", kUel + "@PJL SET COPIES=99999999999999999999\n", true, 0, 0, "",
       "", false},
      {"copies not a number", kUel + "@PJL SET COPIES=two\n", true, 0, 0, "", "", false},
      {"a line past the bound", kUel + "@PJL COMMENT " + std::string(kMaxPjlLine, 'x') + "\n", true,
       0, 0, "", "", false},
  };
  for (const HeaderCase& c : cases) {
    ByteSource in(c.bytes.data(), c.bytes.size());
    const PjlHeader header = ReadPjl(in);
    EXPECT_EQ(c.present, header.present) << c.name;
    EXPECT_EQ(c.copies, header.copies) << c.name;
    EXPECT_EQ(c.qty, header.qty) << c.name;
    EXPECT_EQ(std::string(c.language), header.language) << c.name;
    EXPECT_EQ(c.trusted, header.why.empty()) << c.name << ": " << header.why;
    // Where a refused header leaves the stream is not pinned down; `rest` is a filler in those
    // cases.
    if (c.trusted) {
      // Asks for a whole window, more than these short streams hold, so that Data() and
      // Available() cover the rest to its end.
      in.Fill(ByteSource::kWindow);
      EXPECT_EQ(c.rest, std::string(reinterpret_cast<const char*>(in.Data()), in.Available()))
          << c.name;
    }
  }
}

TEST(PjlTest, BoundsTheNumberOfLines) {
  // A header of `lines` lines, the last one ENTER LANGUAGE.
  const auto header = [](int lines) {
    std::string bytes = kUel;
    // Starts at 1 to leave room for the ENTER LANGUAGE line: lines = 3 gives two comments and then
    // ENTER.
    for (int i = 1; i < lines; ++i) bytes += "@PJL COMMENT line\n";
    // ESC is written in octal because in \x1bE the E would be taken as one more hex digit.
    return bytes + "@PJL ENTER LANGUAGE=PCL\n\033E";
  };
  // The bound is inclusive: a header of exactly kMaxPjlLines lines is still read.
  for (int lines : {kMaxPjlLines - 1, kMaxPjlLines, kMaxPjlLines + 1, 5 * kMaxPjlLines}) {
    const std::string bytes = header(lines);
    ByteSource in(bytes.data(), bytes.size());
    const PjlHeader read = ReadPjl(in);
    EXPECT_EQ(lines <= kMaxPjlLines, read.why.empty()) << lines;
    // Past the bound the ENTER LANGUAGE line, being the last, must not be taken up, so the
    // language stays empty.
    EXPECT_EQ(lines <= kMaxPjlLines ? "PCL" : "", read.language) << lines;
  }
}

TEST(PjlTest, CombinesCopiesAsHpPrintersDo) {
  struct Case {
    const char* name;
    long copies;
    long qty;
    long language;  // the language's own copies, 0 when it sets none
    long printed;   // copies of each page the printer makes
  };
  // Printed copies are QTY, or 1 if unset, times the language's copies if it sets them, else
  // COPIES, else 1. With COPIES 3, QTY 2 and 5 from the language that is 2 * 5 = 10; the 3 drops
  // out.
  const Case cases[] = {
      {"nothing asked", 0, 0, 0, 1},
      {"COPIES alone", 3, 0, 0, 3},
      {"QTY alone", 0, 4, 0, 4},
      {"QTY sets of COPIES each", 3, 2, 0, 6},
      {"the language overrides COPIES", 3, 0, 5, 5},
      {"the language's 1 overrides COPIES too", 3, 0, 1, 1},
      {"QTY sets of the language's copies", 3, 2, 5, 10},
      {"the language alone", 0, 0, 4, 4},
  };
  for (const Case& c : cases) {
    PjlHeader header;
    header.present = true;
    header.copies = c.copies;
    header.qty = c.qty;
    EXPECT_EQ(c.printed, PjlCopies(header, c.language)) << c.name;
  }
}

}  // namespace
