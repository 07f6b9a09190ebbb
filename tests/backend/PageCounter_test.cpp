// Page counts of documents made by the formats' own libraries, and of
// documents that do not tell.
#include "PageCounter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Documents.h"
#include "TempDir.h"

namespace {

// Closes the descriptor only once the result is in hand. Returning a value rules out gtest's
// ASSERT macros, so a failed open is recorded as a failure and the count still runs, on descriptor
// -1.
PageCounter::Result CountFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  // A document arrives read part-way, as a spooled one would be.
  lseek(fd, 3, SEEK_SET);
  // The descriptor stands at byte 3, past the "%PD" of a PDF, so the expected formats come out
  // only if counting starts from the beginning of the file whatever the position.
  const PageCounter::Result result = PageCounter::Count(fd);
  close(fd);
  return result;
}

struct Made {
  const char* name;
  std::function<void(const std::string&, int)> make;
  PageCounter::Format format;
};

TEST(PageCounterTest, CountsThePagesOfEveryFormat) {
  const Made cases[] = {
      {"pdf", documents::MakePdf, PageCounter::Format::kPdf},
      {"postscript", documents::MakePostScript, PageCounter::Format::kPostScript},
      {"pwg", [](const std::string& p, int n) { documents::MakeRaster(p, n, true); },
       PageCounter::Format::kPwgRaster},
      {"cups", [](const std::string& p, int n) { documents::MakeRaster(p, n, false); },
       PageCounter::Format::kCupsRaster},
      {"apple", documents::MakeAppleRaster, PageCounter::Format::kAppleRaster},
  };
  TempDir dir;
  for (const Made& made : cases) {
    // Several counts per format, so a result that is constant or merely nonzero fails; 5 formats
    // by 3 counts make 15 files, each under its own name such as "pdf7".
    for (int pages : {1, 3, 7}) {
      const std::string path = dir / (std::string(made.name) + std::to_string(pages));
      made.make(path, pages);
      const PageCounter::Result result = CountFile(path);
      EXPECT_EQ(made.format, result.format) << made.name << " " << pages;
      EXPECT_EQ(pages, result.pages) << made.name << " " << pages;
    }
  }
}

// A stream of bytes that the backend sniffs as `format` and counts to
// `pages`.
struct FormatCase {
  const char* name;
  std::string bytes;
  PageCounter::Format format;
  long pages;
};

// Writes each case over the same file, so the name tells the counter nothing and WriteFile has to
// replace the earlier content whole. A mismatch does not stop the loop, so one run reports every
// case that is off.
void ExpectFormats(const std::vector<FormatCase>& cases) {
  TempDir dir;
  for (const FormatCase& c : cases) {
    const std::string path = dir / "job";
    WriteFile(path, c.bytes);
    const PageCounter::Result result = CountFile(path);
    EXPECT_EQ(c.format, result.format) << c.name;
    EXPECT_EQ(c.pages, result.pages) << c.name << ": " << result.why;
  }
}

TEST(PageCounterTest, DocumentsThatDoNotTellGiveMinusOne) {
  // The format is still expected where the count is -1: sniffing can succeed when counting does
  // not. The explicit lengths keep the NULs, which would otherwise end the string after the 7
  // letters of UNIRAST; 12 bytes are the mark with its NUL and a four-byte count of zero, 10 bytes
  // leave two of those four.
  ExpectFormats({
      {"empty", "", PageCounter::Format::kUnknown, -1},
      {"plain text", "hello\nworld\n", PageCounter::Format::kUnknown, -1},
      {"truncated pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog", PageCounter::Format::kPdf, -1},
      {"postscript without DSC", "%!\n/Helvetica findfont setfont showpage\n",
       PageCounter::Format::kPostScript, -1},
      {"apple raster of unknown length", std::string("UNIRAST\0\0\0\0\0", 12),
       PageCounter::Format::kAppleRaster, -1},
      {"apple raster header cut", std::string("UNIRAST\0\0\0", 10),
       PageCounter::Format::kAppleRaster, -1},
      {"raster sync word alone", "RaS2", PageCounter::Format::kCupsRaster, -1},
  });
}

TEST(PageCounterTest, ReadsPostScriptDscByItsRules) {
  struct Case {
    const char* name;
    std::string text;
    long pages;
  };
  // Page comments between %%BeginDocument and %%EndDocument belong to the included document: of
  // the three in that case one lies outside, so the count is 1. With "(atend)" the header gives no
  // number and the 5 from the trailer is taken.
  const Case cases[] = {
      {"page comments counted", "%!PS-Adobe-3.0\n%%Page: 1 1\n%%Page: 2 2\n", 2},
      {"pages comment when no page comment", "%!PS-Adobe-3.0\n%%Pages: 4\n%%EndComments\n", 4},
      {"atend resolved in the trailer", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Trailer\n%%Pages: 5\n",
       5},
      {"carriage returns end lines", "%!PS-Adobe-3.0\r%%Page: 1 1\r%%Page: 2 2\r%%Page: 3 3\r", 3},
      {"embedded pages not counted",
       "%!PS-Adobe-3.0\n%%Page: 1 1\n%%BeginDocument: x\n%%Page: 1 1\n%%Page: 2 2\n"
       "%%EndDocument\n",
       1},
      {"behind a PJL header",
       "\x1b%-12345X@PJL JOB\n@PJL ENTER LANGUAGE=POSTSCRIPT\n%!PS\n"
       "%%Page: 1 1\n%%Page: 2 2\n\x1b%-12345X",
       2},
      {"a page comment not at a line start", "%!PS\n (%%Page: 1 1) pop\n%%Pages: 1\n", 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "doc.ps";
    WriteFile(path, c.text);
    const PageCounter::Result result = CountFile(path);
    EXPECT_EQ(PageCounter::Format::kPostScript, result.format) << c.name;
    EXPECT_EQ(c.pages, result.pages) << c.name;
  }
}

// The language found behind what clients and drivers put before it.
TEST(PageCounterTest, SniffsTheLanguageBehindWhatComesFirst) {
  TempDir dir;
  documents::MakePdf(dir / "pdf", 4);
  documents::MakePostScript(dir / "ps", 4);
  const std::string pdf = ReadFile(dir / "pdf");
  const std::string ps = ReadFile(dir / "ps");
  const std::string uel = "\x1b%-12345X";
  const PageCounter::Format kPdf = PageCounter::Format::kPdf;
  const PageCounter::Format kPs = PageCounter::Format::kPostScript;
  // Each document has 4 pages, so a prefix may change neither format nor count. In front of a PDF
  // it also shifts the file: one newline puts everything a byte later than the offsets written
  // inside the PDF say.
  ExpectFormats({
      {"PostScript after Ctrl-D", "\x04" + ps, kPs, 4},
      {"PostScript after PJL with CR line ends",
       uel + "@PJL JOB\r@PJL SET COPIES=1\r@PJL ENTER LANGUAGE=POSTSCRIPT\r" + ps, kPs, 4},
      {"PostScript after PJL with CR LF line ends",
       uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + ps, kPs, 4},
      {"PDF after a newline", "\n" + pdf, kPdf, 4},
      {"PDF after PJL", uel + "@PJL JOB\n@PJL ENTER LANGUAGE=PDF\n" + pdf, kPdf, 4},
      {"PDF after PJL with CR line ends", uel + "@PJL JOB\r@PJL ENTER LANGUAGE=PDF\r" + pdf, kPdf,
       4},
  });
}

// A PDF is looked for in the first KiB only: further on, "%PDF-" is a
// printer language's text or data, and the stream is counted as that
// language.
TEST(PageCounterTest, APdfMarkPastTheFirstKibibyteIsNotAPdf) {
  // 1500 letters after a two-byte reset put the mark at offset 1502, past 1024; the 900 kept in
  // the last case put it at 902, inside. There the PDF reading wins, and with nothing after the
  // header line the count is -1.
  const std::string text(1500, 'x');
  // Built from single characters because E is a hexadecimal digit: in one literal, "\x1bE" would
  // be read as a single escape.
  const std::string reset = {'\x1b', 'E'};  // PCL's ESC E
  ExpectFormats({
      {"PCL printing the mark", reset + text + "%PDF-1.7\n\x0c" + reset, PageCounter::Format::kPcl,
       1},
      {"ESC/P printing the mark", "\x1b@" + text + "%PDF-1.4\r\n\x0c\x1b@",
       PageCounter::Format::kEpson, 1},
      {"the mark inside the first KiB still makes a PDF of it",
       reset + text.substr(0, 900) + "%PDF-1.7\n", PageCounter::Format::kPdf, -1},
  });
}

// Host-based streams behind the PJL their drivers write: foo2zjs ends its
// last PJL line with a NUL and a UEL instead of a line feed, and a QPDL page
// opens with a NUL right after ENTER LANGUAGE's line.
TEST(PageCounterTest, FindsHostStreamsBehindTheirPjl) {
  const std::string zjChunk = std::string("\0\0\0\x10\0\0\0\x02\0\0\0\0\0\0ZZ", 16) +
                              std::string("\0\0\0\x10\0\0\0\x03\0\0\0\0\0\0ZZ", 16);
  const std::string splPage =
      std::string("\x00\x06\x00\x01\x00\x13\x30\x18\xce\x01\x00\x01\x00\x00\x02\x01\x06", 17) +
      std::string("\x01\x00\x01\x09", 4);
  const std::string xqxPage = std::string(",XQX\0\0\0\x03\0\0\0\0\0\0\0\x04\0\0\0\0", 20);
  // The first case adds its NUL as a separate one-character string, since inside the literal it
  // would cut off the rest. In the DDST case IMAGELEN=3 matches the three bytes "abc", which run
  // straight into the next @PJL with no line end between.
  ExpectFormats({
      {"ZjStream after a NUL-ended PJL line",
       "\x1b%-12345X@PJL JOB\n@PJL SET JOBATTR=\"x\"" + std::string(1, '\0') + "\x1b%-12345XJZJZ" +
           zjChunk,
       PageCounter::Format::kZjStream, 1},
      {"ZjStream alone", "JZJZ" + zjChunk, PageCounter::Format::kZjStream, 1},
      {"QPDL after CR LF",
       "\x1b%-12345X@PJL SET DENSITY=3\r\n@PJL ENTER LANGUAGE = QPDL\r\n" + splPage,
       PageCounter::Format::kSpl2, 1},
      {"QPDL after LF", "\x1b%-12345X@PJL ENTER LANGUAGE=qpdl\n" + splPage,
       PageCounter::Format::kSpl2, 1},
      {"DDST, all PJL",
       "\x1b%-12345X@PJL\r\n@PJL SET PAGESTATUS=START\r\n@PJL SET IMAGELEN=3\r\nabc"
       "@PJL SET PAGESTATUS=END\r\n@PJL EOJ\r\n\x1b%-12345X",
       PageCounter::Format::kDdst, 1},
      {"XQX after PJL", "\x1b%-12345X@PJL JOB\n\x1b%-12345X" + xqxPage, PageCounter::Format::kXqx,
       1},
  });
}

}  // namespace
