// The PostScript counter: streams CUPS's filters made from a known document
// with real PPDs (streams/postscript, see make.sh and cases.txt), small
// handcrafted streams for each rule, and comments cut by the reader's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

// PostScript reaches the counter by two routes here. Rule and window tests call CountPostScript
// itself, on text in memory or by way of a file, and so check the language's own pages and copies.
// The CUPS fixtures and the jobs wrapped in Ctrl-D or PJL go through PageCounter::Count on a
// descriptor, which must also recognise the format and combine PJL copies with the language's.
// Throughout, copies that differ between pages are folded into the page count and leave `copies`
// at 1.
StreamCount CountText(const std::string& text) {
  ByteSource in(text.data(), text.size());
  return CountPostScript(in);
}

TEST(PostScriptTest, CountsWhatCupsFiltersMade) {
  for (const StreamCase& c : ReadStreamCases(KV_STREAMS_DIR "/postscript")) {
    const int fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.file;
    const PageCounter::Result result = PageCounter::Count(fd);
    close(fd);
    EXPECT_EQ(PageCounter::Format::kPostScript, result.format) << c.file;
    EXPECT_EQ(c.pages, result.pages) << c.file << ": " << result.why;
    EXPECT_EQ(c.copies, result.copies) << c.file;
    EXPECT_EQ(c.stated, result.copiesInStream) << c.file;
  }
}

// For an uncountable text just the presence of a reason is checked, so `copies` and `stated` are
// fillers in the rows with -1 pages.
struct Case {
  const char* name;
  std::string text;
  long pages;  // -1: uncountable
  long copies;
  // Whether the stream says anything about copies, which is not the same as copies above 1: a lone
  // `%RBINumCopies: 1` gives copies 1 and stated true.
  bool stated;
};

TEST(PostScriptTest, ReadsPagesAndCopiesByTheirRules) {
  // Defers the page total to the trailer. Most rows that use it have no trailer total, so their
  // pages must come from the page comments.
  const std::string head = "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n";
  const std::string three = "%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%Page: 3 3\nshowpage\n";
  // In the embedded case the documents nest: `%%Page: 2 2` after the first EndDocument still
  // belongs to a.eps, so two of the five page comments count. pstops's block takes its number from
  // the stack (`/NumCopies exch def`), with none after the name, yet must give 2, whereas
  // `numcopies(2)` in Requirements alone gives 1. When copies change between pages, 2 for the
  // first and 3 for the second make 5 pages at 1 copy.
  const Case cases[] = {
      {"page comments", head + three + "%%Trailer\n%%Pages: 3\n", 3, 1, false},
      {"pages comment alone", "%!PS-Adobe-3.0\n%%Pages: 4\n%%EndComments\n", 4, 1, false},
      {"atend resolved in the trailer", head + "%%Trailer\n%%Pages: 5\n", 5, 1, false},
      {"page comments win over the pages comment", "%!PS-Adobe-3.0\n%%Pages: 9\n" + three, 3, 1,
       false},
      {"pages comment past the bound", "%!PS-Adobe-3.0\n%%Pages: 99999999999999999999\n", -1, 1,
       false},
      {"pages comment just past kMaxPages",
       "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(kMaxPages + 1) + "\n", -1, 1, false},
      {"pages comment at kMaxPages", "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(kMaxPages) + "\n",
       kMaxPages, 1, false},
      {"pages comment unreadable", "%!PS-Adobe-3.0\n%%Pages: many\n", -1, 1, false},
      {"pages comment of zero", "%!PS-Adobe-3.0\n%%Pages: 0\n", -1, 1, false},
      {"no page comments", "%!\n/Helvetica findfont setfont showpage\n", -1, 1, false},
      {"carriage returns end lines",
       "%!PS-Adobe-3.0\r%%Page: 1 1\rshowpage\r%%Page: 2 2\rshowpage\r", 2, 1, false},
      {"a page comment not at a line start", "%!PS\n (%%Page: 1 1) pop\n%%Pages: 1\n", 1, 1, false},
      {"embedded documents' pages skipped",
       head + "%%Page: 1 1\n%%BeginDocument: a.eps\n%%Page: 1 1\n%%BeginDocument: b.eps\n"
              "%%Page: 1 1\n%%EndDocument\n%%Page: 2 2\n%%EndDocument\n%%Page: 2 2\n",
       2, 1, false},
      {"NumCopies in setpagedevice",
       head + "%%BeginSetup\n<< /NumCopies 2 >> setpagedevice\n%%EndSetup\n" + three, 3, 2, true},
      {"NumCopies among other keys, no blanks",
       head + "<</Collate true/NumCopies 3/Duplex false>>setpagedevice\n" + three, 3, 3, true},
      {"#copies def", head + "/#copies 4 def\n" + three, 3, 4, true},
      {"#copies put in userdict", head + "userdict /#copies 2 put\n" + three, 3, 2, true},
      {"pstops's roll is no copies", head + "{userdict/#copies 3 -1 roll put}ifelse\n" + three, 3,
       1, false},
      {"a NumCopies lookup is no copies",
       head + "dup/Context get/NumCopies//knownget exec{\n" + three, 3, 1, false},
      {"a longer name is no copies", head + "/NumCopiesX 5 def\n" + three, 3, 1, false},
      {"copies past the bound", head + "<< /NumCopies 10000 >> setpagedevice\n" + three, -1, 1,
       false},
      {"copies of an embedded document ignored",
       head + "%%BeginDocument: a.eps\n<< /NumCopies 7 >> setpagedevice\n%%EndDocument\n" + three,
       3, 1, false},
      {"pstops's copies block",
       "%!PS-Adobe-3.0\n%%Requirements: numcopies(2)\n%RBINumCopies: 2\n%%Pages: (atend)\n"
       "%%EndComments\n%RBIBeginNonPPDFeature: *NumCopies 2\n"
       "2/languagelevel where{pop languagelevel 2 ge}{false}ifelse\n"
       "{1 dict begin/NumCopies exch def currentdict end setpagedevice}\n"
       "{userdict/#copies 3 -1 roll put}ifelse\n%RBIEndNonPPDFeature\n" +
           three,
       3, 2, true},
      // Notes alone: the copies were dealt with, the printer makes one.
      {"RBINumCopies note", "%!PS-Adobe-3.0\n%RBINumCopies: 1\n" + three, 3, 1, true},
      {"Requirements note", "%!PS-Adobe-3.0\n%%Requirements: numcopies(2) collate\n" + three, 3, 1,
       true},
      {"copies changed between pages",
       head + "%%Page: 1 1\n<< /NumCopies 2 >> setpagedevice showpage\n%%Page: 2 2\n"
              "<< /NumCopies 3 >> setpagedevice showpage\n",
       5, 1, true},
  };
  for (const Case& c : cases) {
    const StreamCount count = CountText(c.text);
    EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
    if (c.pages < 0) {
      EXPECT_FALSE(count.why.empty()) << c.name;
      // The copies of an uncountable stream carry no meaning, so they are not compared.
      continue;
    }
    EXPECT_EQ(c.copies, count.copies) << c.name;
    EXPECT_EQ(c.stated, count.copiesInStream) << c.name;
  }
}

// A copies setting wherever it falls in the search's steps (32 bytes, 16,
// then one at a time near the window's end), after a decoy "op" close by.
TEST(PostScriptTest, CopiesSettingsAreFoundWhereverTheyFall) {
  const std::string head = "%!PS-Adobe-3.0\n%%Page: 1 1\n";
  for (const char* setting : {"<</NumCopies 3>>setpagedevice\n", "/#copies 3 def\n"}) {
    // 80 paddings cover two steps of 32 and one of 16, so the setting starts at every offset
    // within a step of either size.
    for (size_t pad = 0; pad < 80; ++pad) {
      const std::string text = head + std::string(pad, ' ') + "/op pop " + setting + "showpage\n";
      ByteSource in(text.data(), text.size());
      const StreamCount count = CountPostScript(in);
      EXPECT_EQ(1, count.pages) << setting << pad;
      EXPECT_EQ(3, count.copies) << setting << pad;
    }
  }
}

// Pages marked by comments that straddle the reader's window, wherever the
// window's end falls in or around them.
TEST(PostScriptTest, CommentsAcrossTheWindowAreReadWhole) {
  TempDir dir;
  const std::string path = dir / "big.ps";
  for (size_t shift : {0, 1, 5, 7, 8, 200, 256, 300, 320, 321, 400}) {
    std::string text = "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n";
    // Pad so that page 2's comment, then a NumCopies setting, start `shift`
    // bytes before the window's end.
    text += "%%Page: 1 1\n";
    // Brings the text to exactly kWindow - shift bytes, the 1 being the newline that puts the next
    // comment at a line start. With shift 5, `%%Pag` lies before the window's end and `e: 2 2`
    // after it. The unsigned subtraction needs a window larger than the text so far plus shift.
    text += std::string(ByteSource::kWindow - shift - text.size() - 1, 'x') + "\n";
    text += "%%Page: 2 2\n<< /NumCopies 2 >> setpagedevice\n";
    // The two lines just added are 45 bytes long, so with 20 taken off and the newline added the
    // next setting starts 2 * kWindow - 2 * shift + 26 bytes into the text.
    text += std::string(ByteSource::kWindow - shift - 20, 'y') + "\n";
    // Standing before page 3's comment, this setting still belongs to page 2 and replaces its 2
    // copies by 3; it then carries over to page 3.
    text += "<< /NumCopies 3 >> setpagedevice\n%%Page: 3 3\nshowpage\n";
    const StreamCount count = CountStreamThroughFile(CountPostScript, path, text);
    // Page 1 once, page 2 three times (the last setting before its end),
    // page 3 three times.
    EXPECT_EQ(7, count.pages) << shift << ": " << count.why;
    // The pages differ in copies, so the sum 1 + 3 + 3 already holds them and the common factor is
    // 1.
    EXPECT_EQ(1, count.copies) << shift;
  }
}

TEST(PostScriptTest, SniffedAfterCtrlDAndPjl) {
  struct Sniffed {
    const char* name;
    std::string bytes;
    long pages;
    long copies;
    bool stated;
  };
  // Carriage returns alone end the lines, so neither sniffing nor counting may depend on a
  // newline.
  const std::string ps = "%!PS-Adobe-3.0\r%%Page: 1 1\rshowpage\r%%Page: 2 2\rshowpage\r";
  // NumCopies 4 replaces PJL's COPIES=3 but not its QTY=2: 4 * 2 = 8. pstops's note sets nothing
  // in the printer, so there COPIES=3 stands; taking the note for a language setting of 1 would
  // wrongly give 1.
  const Sniffed cases[] = {
      {"after Ctrl-D", "\x04" + ps + "\x04", 2, 1, false},
      {"after PJL with CR line ends",
       "\x1b%-12345X@PJL JOB\r@PJL SET COPIES=3\r@PJL ENTER LANGUAGE=POSTSCRIPT\r" + ps +
           "\x1b%-12345X@PJL EOJ\r\x1b%-12345X",
       2, 3, true},
      {"PJL COPIES under the language's NumCopies",
       "\x1b%-12345X@PJL SET COPIES=3\n@PJL SET QTY=2\n@PJL ENTER LANGUAGE=POSTSCRIPT\n"
       "%!PS-Adobe-3.0\n<< /NumCopies 4 >> setpagedevice\n%%Page: 1 1\nshowpage\n",
       1, 8, true},
      {"PJL COPIES around pstops's note",
       "\x1b%-12345X@PJL SET COPIES=3\n@PJL ENTER LANGUAGE=POSTSCRIPT\n"
       "%!PS-Adobe-3.0\n%RBINumCopies: 1\n%%Page: 1 1\nshowpage\n",
       1, 3, true},
  };
  TempDir dir;
  for (const Sniffed& c : cases) {
    const std::string path = dir / "job";
    WriteFile(path, c.bytes);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const PageCounter::Result result = PageCounter::Count(fd);
    close(fd);
    EXPECT_EQ(PageCounter::Format::kPostScript, result.format) << c.name;
    EXPECT_EQ(c.pages, result.pages) << c.name << ": " << result.why;
    EXPECT_EQ(c.copies, result.copies) << c.name;
    // PJL counts as stating copies too: the second row's PostScript says nothing of them, yet true
    // is expected.
    EXPECT_EQ(c.stated, result.copiesInStream) << c.name;
  }
}

}  // namespace
