// PWG and CUPS raster counted page by page: streams written by Ghostscript
// (committed fixtures) and by libcups (made here), and handcrafted headers
// and lines for every rule the walk keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Documents.h"
#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

// The fields of a page header the walk reads; the rest stays zero.
struct Page {
  // The defaults describe a sound page, so a test changes just the fields it is about. They depend
  // on each other: 4 pixels of 8 bits need 4 bytes per line, and a new width or depth needs a new
  // bytesPerLine.
  uint32_t width = 4;
  uint32_t height = 2;
  uint32_t bitsPerColor = 8;
  uint32_t bitsPerPixel = 8;
  uint32_t bytesPerLine = 4;
  uint32_t order = 0;  // chunky, banded, planar
  uint32_t colors = 1;
};

// Writes the value byte by byte, whatever the host's own order. A width of 4 becomes 00 00 00 04
// big-endian and 04 00 00 00 little-endian. The four bytes from `at` must lie inside the string,
// as operator[] does not grow it.
void Put(std::string* header, size_t at, uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    (*header)[at + i] = static_cast<char>((value >> shift) & 0xff);
  }
}

// A page header of `size` bytes (420 for version 1, 1796 otherwise).
std::string Header(const Page& page, bool bigEndian, size_t size = 1796) {
  // Filled with NULs, so fields not written below read as 0 in both byte orders.
  std::string header(size, '\0');
  Put(&header, 372, page.width, bigEndian);
  Put(&header, 376, page.height, bigEndian);
  Put(&header, 384, page.bitsPerColor, bigEndian);
  Put(&header, 388, page.bitsPerPixel, bigEndian);
  Put(&header, 392, page.bytesPerLine, bigEndian);
  Put(&header, 396, page.order, bigEndian);
  // Offset 420 is the first byte past a version 1 header, so the colour count exists in the longer
  // form alone; writing it to the short one would run past the string.
  if (size > 420) Put(&header, 420, page.colors, bigEndian);
  return header;
}

// Takes ints because values above 0x7f, such as 0xff, would be a narrowing error in a braced list
// of signed chars. Zero bytes are kept, as each is pushed by itself.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const Page kGray4x2;  // 4 pixels of 1 byte, 2 lines
// One compressed page of kGray4x2: line 1 is one pixel repeated 4 times and
// printed twice.
const std::string kPackedPage = Bytes({0x01, 0x03, 0x7f});

// Goes straight to CountRaster, without format detection, so the bytes must begin with the sync
// word.
StreamCount CountBytes(const std::string& bytes) { return CountStreamBytes(CountRaster, bytes); }

struct Case {
  const char* name;
  std::string bytes;
  long pages;          // -1: uncountable
  const char* reason;  // part of the reason when uncountable
};

// Compares the reason as well as the -1, so that a stream refused on other grounds than the row
// names does not pass.
void Check(const Case& c) {
  const StreamCount count = CountBytes(c.bytes);
  EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
  if (c.pages < 0) {
    EXPECT_NE(std::string::npos, count.why.find(c.reason)) << c.name << ": " << count.why;
  }
}

TEST(RasterTest, WalksEveryVersionInEitherByteOrder) {
  // Serves versions 1 and 3, whose lines are stored unpacked: 2 * 4 = 8 bytes a page.
  const std::string raw = std::string(8, '\x55');  // 2 lines of 4 bytes
  Page rgb;                                        // 3 pixels of 3 bytes, 2 lines
  rgb.width = 3;
  rgb.bitsPerPixel = 24;
  // 3 pixels of 24 bits. Packed runs count whole pixels, not bytes: 0xff announces 257 - 255 = 2
  // literal pixels, 6 bytes, and 0x00 one pixel of 3 bytes, which together fill the 9.
  rgb.bytesPerLine = 9;
  // Line 1: one literal run of 2 pixels, one repeated pixel; line 2 the same
  // runs the other way round.
  const std::string rgbPage = Bytes(
      {0x00, 0xff, 1, 2, 3, 4, 5, 6, 0x00, 7, 8, 9, 0x00, 0x00, 7, 8, 9, 0xff, 1, 2, 3, 4, 5, 6});
  // In the fill row 0x01 prints the line twice, 0x00 0x11 gives one pixel, and 0x80 leaves the
  // other three blank. Repeating header and lines together shows that each page ends exactly where
  // the next header starts.
  const Case cases[] = {
      {"version 1 big-endian, 420-byte headers",
       "RaSt" + Repeat(Header(kGray4x2, true, 420) + raw, 3), 3, ""},
      {"version 1 little-endian", "tSaR" + Repeat(Header(kGray4x2, false, 420) + raw, 2), 2, ""},
      {"version 3 big-endian", "RaS3" + Repeat(Header(kGray4x2, true) + raw, 4), 4, ""},
      {"version 3 little-endian", "3SaR" + Repeat(Header(kGray4x2, false) + raw, 1), 1, ""},
      {"version 2 big-endian", "RaS2" + Repeat(Header(kGray4x2, true) + kPackedPage, 2), 2, ""},
      {"version 2 little-endian", "2SaR" + Repeat(Header(kGray4x2, false) + kPackedPage, 5), 5, ""},
      {"version 2 with literal and repeated colour values",
       "2SaR" + Repeat(Header(rgb, false) + rgbPage, 3), 3, ""},
      {"a line ended blank by the fill code",
       "RaS2" + Header(kGray4x2, true) + Bytes({0x01, 0x00, 0x11, 0x80}), 1, ""},
      {"a header whose strings hold a sync word's letters",
       "RaS3" +
           [&] {
             // The header now opens with a sync word's letters. It must be passed by its length; a
             // walk that searched for sync words inside it would start a new document there.
             std::string h = Header(kGray4x2, true);
             h.replace(0, 4, "RaS2");
             return h;
           }() +
           raw,
       1, ""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RasterTest, PassesEachColourOrderByItsOwnSize) {
  // Banded: 3 colours of 4 pixels in each line; planar: the page 3 times.
  Page banded = kGray4x2;
  banded.order = 1;
  // 4 pixels * 3 colours * 1 byte. `colors` stays 1, so the three colours of a banded page follow
  // from this length and not from that field. Packed, 0x0b repeats a one-byte value 12 times.
  banded.bytesPerLine = 12;
  Page planar = kGray4x2;
  planar.order = 2;
  // Here bytesPerLine covers one plane, so the page has 3 * 2 lines of 4 bytes: 24 raw bytes, or 6
  // packed lines. A walk that ignored the planes would stop after 2 lines.
  planar.colors = 3;
  Page packed1bit;  // 1 bit per pixel: 20 pixels in 3 bytes
  packed1bit.width = 20;
  packed1bit.bitsPerColor = 1;
  packed1bit.bitsPerPixel = 1;
  // 20 bits round up to 3 bytes. Below 8 bits per pixel runs count bytes: 0xfe is followed by 257
  // - 254 = 3 of them.
  packed1bit.bytesPerLine = 3;
  Page cmyk16;  // chunky 16-bit CMYK: 8-byte colour values
  cmyk16.width = 2;
  cmyk16.bitsPerColor = 16;
  cmyk16.bitsPerPixel = 64;
  // 2 pixels of 64 bits. The packed line is one 8-byte value repeated twice, and the line itself
  // is printed twice.
  cmyk16.bytesPerLine = 16;
  const Case cases[] = {
      {"banded, raw", "RaS3" + Repeat(Header(banded, true) + std::string(24, 'x'), 2), 2, ""},
      {"banded, packed by colour value",
       "RaS2" + Repeat(Header(banded, true) + Bytes({0x01, 0x0b, 0x00}), 2), 2, ""},
      {"planar, raw: one page of lines per colour",
       "RaS3" + Repeat(Header(planar, true) + std::string(24, 'x'), 2), 2, ""},
      {"planar, packed: lines of every plane",
       "RaS2" + Header(planar, true) + Repeat(Bytes({0x00, 0x03, 0x00}), 6), 1, ""},
      {"planar, packed, one plane short",
       "RaS2" + Header(planar, true) + Repeat(Bytes({0x00, 0x03, 0x00}), 5), -1, "cut short"},
      {"1 bit per pixel, packed by byte",
       "RaS2" + Repeat(Header(packed1bit, true) + Bytes({0x01, 0xfe, 0xaa, 0x55, 0x00}), 3), 3, ""},
      {"16-bit CMYK, packed by 8-byte values",
       "RaS2" + Header(cmyk16, true) + Bytes({0x01, 0x01}) + std::string(8, '\0'), 1, ""},
      {"planar in a version 1 header, which has no colour count",
       "RaSt" + Header(planar, true, 420) + std::string(24, 'x'), -1, "colour count"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RasterTest, HeadersThatLieAreUncountable) {
  // Spoils one sound raw page that would otherwise count as 1, so the refusal can be laid to the
  // changed fields.
  auto with = [](auto change) {
    Page page = kGray4x2;
    change(page);
    return "RaS3" + Header(page, true) + std::string(8, 'x');
  };
  // In the last row a little-endian width of 4 reads as 0x04000000, or 67108864, far past the
  // bound of 2^18.
  const Case cases[] = {
      {"width 0", with([](Page& p) { p.width = 0; }), -1, "width"},
      {"width past the bound", with([](Page& p) {
         p.width = (1u << 18) + 1;
         // Kept in step with the width, so that the width is the one thing wrong and the reason
         // must name it.
         p.bytesPerLine = p.width;
       }),
       -1, "width"},
      {"height 0", with([](Page& p) { p.height = 0; }), -1, "height"},
      {"height past the bound", with([](Page& p) { p.height = (1u << 21) + 1; }), -1, "height"},
      {"3 bits per colour", with([](Page& p) { p.bitsPerColor = 3; }), -1, "bits per colour"},
      {"bits per pixel past 240", with([](Page& p) {
         p.bitsPerPixel = 256;
         // 4 pixels * 256 bits / 8 = 128 bytes: the line length agrees, leaving the depth as the
         // fault.
         p.bytesPerLine = 128;
       }),
       -1, "bits per pixel"},
      {"bits per pixel not whole colours", with([](Page& p) { p.bitsPerPixel = 12; }), -1,
       "bits per pixel"},
      {"bytes per line short of the width", with([](Page& p) { p.bytesPerLine = 3; }), -1,
       "bytes per line"},
      {"bytes per line past the width", with([](Page& p) { p.bytesPerLine = 5; }), -1,
       "bytes per line"},
      {"banded with 16 colours", with([](Page& p) {
         p.order = 1;
         // 64 bytes over 4 one-byte pixels make 16 colours, one more than the 15 that a chunky
         // pixel of 240 bits holds at 16 bits each.
         p.bytesPerLine = 64;
       }),
       -1, "colour count"},
      {"planar with no colour", with([](Page& p) {
         p.order = 2;
         p.colors = 0;
       }),
       -1, "colour count"},
      {"colour order 3", with([](Page& p) { p.order = 3; }), -1, "colour order"},
      {"unknown sync word", "RaS9" + Header(kGray4x2, true) + std::string(8, 'x'), -1, "sync"},
      {"little-endian fields read as big-endian",
       "RaS3" + Header(kGray4x2, false) + std::string(8, 'x'), -1, "width"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RasterTest, LinesAndStreamsThatOverflowOrEndEarlyAreUncountable) {
  Page largest;  // the largest page the bounds let through, announced over a few bytes
  largest.width = 1u << 18;
  largest.height = 1u << 21;
  largest.bitsPerColor = 16;
  largest.bitsPerPixel = 240;
  // 240 bits are 30 bytes a pixel, so a line takes 7864320 bytes and the page 2^21 times that,
  // about 16.5 * 10^12. The page's size does not fit 32 bits, and the walk has to meet the end of
  // the data after a few bytes.
  largest.bytesPerLine = (1u << 18) * 30;
  // Just the header, in spite of the name; the rows add the lines themselves.
  const std::string page = Header(kGray4x2, true);
  // Line repeats and run lengths are one more than their byte: 0x02 asks for 3 lines where the
  // page has 2, and 0x04 for 5 pixels where the line has 4. In the literal row 0x01 gives 2 pixels
  // and 0xfe announces 3 more, again 5. Two stray newlines after a full page are taken as the
  // start of another header, so the good page before them is not reported either.
  const Case cases[] = {
      {"a line repeated past the page's end", "RaS2" + page + Bytes({0x02, 0x03, 0x00}), -1,
       "past its page"},
      {"a line repeat of 256 lines on a 2-line page", "RaS2" + page + Bytes({0xff, 0x03, 0x00}), -1,
       "past its page"},
      {"a repeated run past the line's end", "RaS2" + page + Bytes({0x01, 0x04, 0x00}), -1,
       "past its line"},
      {"a literal run past the line's end", "RaS2" + page + Bytes({0x01, 0x02, 0x00, 0xfe, 1, 2}),
       -1, "past its line"},
      {"a literal run cut short", "RaS2" + page + Bytes({0x01, 0xfd, 1, 2}), -1, "cut short"},
      {"a repeated run cut short before its pixel", "RaS2" + page + Bytes({0x00, 0x03}), -1,
       "cut short"},
      {"a line cut short", "RaS2" + page + Bytes({0x00, 0x01, 0x00}), -1, "cut short"},
      {"a page's lines missing", "RaS2" + page, -1, "cut short"},
      {"raw lines cut short", "RaS3" + page + std::string(7, 'x'), -1, "cut short"},
      {"the largest page over a few bytes, packed", "RaS2" + Header(largest, true) + "\xff\x7f", -1,
       "cut short"},
      {"the largest page over a few bytes, raw", "RaS3" + Header(largest, true) + "xyz", -1,
       "cut short"},
      {"a header cut short", "RaS2" + page.substr(0, 1000), -1, "header cut short"},
      {"stray bytes after the last page", "RaS2" + page + kPackedPage + "\n\n", -1,
       "header cut short"},
      {"a sync word and no page", "RaS2", -1, "without pages"},
      {"less than a sync word", "Ra", -1, "cut short"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RasterTest, JobsOfSeveralDocumentsAndTheirEnd) {
  const std::string raw = std::string(8, 'x');
  // After a page the next bytes may be a header, a new sync word or a UEL. The sync word must
  // switch packing and byte order together: 2 packed big-endian pages and 3 raw little-endian ones
  // make 5.
  const Case cases[] = {
      {"a second document in another version and byte order",
       "RaS2" + Repeat(Header(kGray4x2, true) + kPackedPage, 2) + "3SaR" +
           Repeat(Header(kGray4x2, false) + raw, 3),
       5, ""},
      {"a Universal Exit Language after the pages ends the stream",
       "RaS2" + Header(kGray4x2, true) + kPackedPage + "\x1b%-12345X@PJL EOJ\r\n", 1, ""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RasterTest, CountsWhatGhostscriptWrote) {
  const std::vector<RasterFixture> fixtures = ReadRasterFixtures(KV_RASTER_STREAMS);
  size_t raster = 0;
  for (const RasterFixture& f : fixtures) {
    // The list holds other formats too; those rows are passed over and left out of the tally.
    if (f.format != "pwg" && f.format != "cups") continue;
    ++raster;
    const PageCounter::Result result =
        CountStreamFile(std::string(KV_RASTER_STREAMS) + "/" + f.file);
    EXPECT_EQ(
        f.format == "pwg" ? PageCounter::Format::kPwgRaster : PageCounter::Format::kCupsRaster,
        result.format)
        << f.file;
    EXPECT_EQ(f.pages, result.pages) << f.file << ": " << result.why;
    EXPECT_EQ(f.copies, result.copies) << f.file;
  }
  // Without this tally an empty or shortened list would pass, as the loop would have nothing to
  // check. It has to change along with the fixtures.
  EXPECT_EQ(8u, raster) << "fixtures missing from cases.txt";
}

TEST(RasterTest, CountsWhatLibcupsWritesOverManyWindows) {
  struct Made {
    documents::RasterKind kind;
    const char* type;
    int dpi;
    int pages;
    PageCounter::Format format;
  };
  using documents::RasterKind;
  // At 150 dpi an 8-bit colour Letter page is 6 MB raw: the walk crosses
  // the reader's 1 MiB window many times, inside runs and lines.
  const Made cases[] = {
      {RasterKind::kPwg, "srgb_8", 150, 3, PageCounter::Format::kPwgRaster},
      {RasterKind::kPwg, "sgray_8", 100, 4, PageCounter::Format::kPwgRaster},
      {RasterKind::kPwg, "black_1", 300, 2, PageCounter::Format::kPwgRaster},
      {RasterKind::kPwg, "srgb_16", 72, 2, PageCounter::Format::kPwgRaster},
      {RasterKind::kCupsCompressed, "cmyk_8", 150, 3, PageCounter::Format::kCupsRaster},
      {RasterKind::kCupsCompressed, "sgray_16", 100, 2, PageCounter::Format::kCupsRaster},
      {RasterKind::kCupsRaw, "srgb_8", 150, 3, PageCounter::Format::kCupsRaster},
      {RasterKind::kCupsRaw, "black_1", 72, 7, PageCounter::Format::kCupsRaster},
  };
  TempDir dir;
  // Raised after each document, so that no two are made from the same seed.
  unsigned seed = 1;
  for (const Made& made : cases) {
    const std::string path = dir / "made.ras";
    documents::MakeRasterOf(path, made.kind, made.type, made.dpi, made.pages, seed++);
    const PageCounter::Result result = CountStreamFile(path);
    EXPECT_EQ(made.format, result.format) << made.type << " " << made.dpi;
    EXPECT_EQ(made.pages, result.pages) << made.type << " " << made.dpi << ": " << result.why;
  }
}

TEST(RasterTest, AStreamCutAnywhereInItsLastPageIsUncountable) {
  // A PWG stream of 2 pages cut at points through the second: never 1 page,
  // never 2.
  TempDir dir;
  const std::string path = dir / "whole.pwg";
  documents::MakeRasterOf(path, documents::RasterKind::kPwg, "srgb_8", 100, 2, 7);
  const std::string whole = ReadFile(path);
  // Shows that the uncut stream is sound; otherwise the -1 expected of the cuts would prove
  // nothing.
  ASSERT_EQ(2, CountBytes(whole).pages);
  // One header's length past the middle. To land in the second page's lines it relies on both
  // pages packing to about the same size.
  const size_t half = whole.size() / 2 + 1796;
  // The last cut drops a single byte, the least that can be missing from the final line.
  for (size_t cut : {half, half + 1, (half + whole.size()) / 2, whole.size() - 1}) {
    const StreamCount count = CountBytes(whole.substr(0, cut));
    EXPECT_EQ(-1, count.pages) << cut << " of " << whole.size();
  }
}

}  // namespace
