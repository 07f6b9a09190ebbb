// Apple raster (URF) counted by walking every page: streams written by
// Ghostscript (committed fixtures) and libcups (made here), and handcrafted
// headers and lines for every rule the walk keeps, above all that the file
// header's page count is never taken on its own.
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

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

std::string BigEndian(uint32_t value) {
  return Bytes({static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xff),
                static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)});
}

std::string FileHeader(uint32_t pages) { return std::string("UNIRAST\0", 8) + BigEndian(pages); }

// A page header: bits per pixel, sRGB or gray, simplex, normal quality,
// 300 dpi.
std::string PageHeader(int bitsPerPixel, uint32_t width, uint32_t height) {
  return Bytes({bitsPerPixel, bitsPerPixel == 24 ? 1 : 0, 1, 4}) + std::string(8, '\0') +
         BigEndian(width) + BigEndian(height) + BigEndian(300) + std::string(8, '\0');
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A gray page 4 pixels wide and 3 lines high: a line of one repeated pixel
// printed twice, then a line of 2 literal pixels and a blank rest.
const std::string kGrayPage =
    PageHeader(8, 4, 3) + Bytes({0x01, 0x03, 0x00, 0x00, 0xff, 0x10, 0x20, 0x80});

StreamCount CountBytes(const std::string& bytes) {
  return CountStreamBytes(CountAppleRaster, bytes);
}

struct Case {
  const char* name;
  std::string bytes;
  long pages;          // -1: uncountable
  const char* reason;  // part of the reason when uncountable
};

void Check(const Case& c) {
  const StreamCount count = CountBytes(c.bytes);
  EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
  if (c.pages < 0) {
    EXPECT_NE(std::string::npos, count.why.find(c.reason)) << c.name << ": " << count.why;
  }
}

TEST(AppleRasterTest, ThePagesPresentDecideNotTheFileHeader) {
  const Case cases[] = {
      {"header says 1, 5 pages follow", FileHeader(1) + Repeat(kGrayPage, 5), 5, ""},
      {"header says 0 (written while streaming), 3 pages", FileHeader(0) + Repeat(kGrayPage, 3), 3,
       ""},
      {"header says 9, 2 pages end the stream cleanly", FileHeader(9) + Repeat(kGrayPage, 2), 2,
       ""},
      {"header agrees", FileHeader(4) + Repeat(kGrayPage, 4), 4, ""},
      {"header says 7, no page", FileHeader(7), -1, "without pages"},
      {"a Universal Exit Language after the pages ends the stream",
       FileHeader(2) + Repeat(kGrayPage, 2) + "\x1b%-12345X@PJL EOJ\r\n", 2, ""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AppleRasterTest, WalksLinesByTheirPixelSize) {
  const std::string rgb = PageHeader(24, 3, 2) +
                          // 2 literal pixels and a repeated one, then 3 repeated
                          Bytes({0x00, 0xff, 1, 2, 3, 4, 5, 6, 0x00, 7, 8, 9}) +
                          Bytes({0x00, 0x02, 9, 9, 9});
  const std::string cmyk16 = PageHeader(64, 2, 1) + Bytes({0x00, 0x01}) + std::string(8, 'c');
  // 1 bit per pixel: 20 pixels are 3 bytes, repeated and literal by byte.
  const std::string black1 = PageHeader(1, 20, 4) + Bytes({0x03, 0x00, 0xff, 0xff, 0xaa, 0x55});
  const Case cases[] = {
      {"RGB: 3-byte pixels", FileHeader(2) + Repeat(rgb, 2), 2, ""},
      {"16-bit CMYK: 8-byte pixels", FileHeader(1) + cmyk16, 1, ""},
      {"1 bit per pixel, packed by byte", FileHeader(3) + Repeat(black1, 3), 3, ""},
      {"pages of different kinds", FileHeader(3) + rgb + kGrayPage + black1, 3, ""},
      {"RGB line read as if gray would be wrong: a 3-pixel line of 1 repeated pixel",
       FileHeader(1) + PageHeader(24, 3, 1) + Bytes({0x00, 0x00, 1, 2, 3}), -1, "cut short"},
  };
  for (const Case& c : cases) Check(c);
}

// A line of runs: n > 0 is a pixel repeated n times, n < 0 is -n literal
// pixels; each pixel `unitBytes` bytes. `width` becomes the pixels it holds.
std::string Line(std::initializer_list<int> runs, int unitBytes, uint32_t& width) {
  std::string line(1, '\0');  // printed once
  width = 0;
  for (int run : runs) {
    const int pixels = run > 0 ? run : -run;
    line.push_back(static_cast<char>(run > 0 ? run - 1 : 257 - pixels));
    for (int i = 0; i < (run > 0 ? 1 : pixels) * unitBytes; ++i)
      line.push_back(static_cast<char>(i % 16));
    width += static_cast<uint32_t>(pixels);
  }
  return line;
}

// Runs of repeats are taken several at once away from the window's end (4
// of RGB, 8 of gray): lines that end inside such a group, literals and
// blank rests among them, and a run past its line's end in the middle of a
// long page, where that way is taken.
TEST(AppleRasterTest, RunsOfRepeatsEndEveryLineWhereItsPixelsDo) {
  struct Shape {
    const char* name;
    int bitsPerPixel;
    std::string line;
    uint32_t width;
  };
  uint32_t width = 0;
  std::vector<Shape> shapes;
  auto add = [&](const char* name, int bits, std::initializer_list<int> runs) {
    std::string line = Line(runs, bits / 8, width);
    shapes.push_back({name, bits, line, width});
  };
  add("RGB: a line of 4 repeats", 24, {2, 2, 2, 2});
  add("RGB: a line of 3 repeats", 24, {2, 1, 2});
  add("RGB: a line of 13 repeats", 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 128});
  // Lines wide enough that a literal's code, taken for a repeat's, would
  // still fit them.
  add("RGB: literals among repeats", 24,
      {2, 2, 2, -2, 2, 2, -1, 2, 128, 128, 128, 2, 2, 2, 2, 3, -128, 2, 2, 2});
  add("gray: a line of 8 repeats", 8, {2, 2, 2, 2, 2, 2, 2, 2});
  add("gray: a line of 5 repeats", 8, {2, 2, 2, 2, 3});
  add("gray: literals among repeats", 8,
      {1, 1, 1, 1, 1, -2, 1, 1, -3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 4, 128, 128, 128, 1, 1, 1,
       1, 1, 1, 1, 2});
  constexpr uint32_t kLines = 200;
  for (const Shape& shape : shapes) {
    const std::string page =
        PageHeader(shape.bitsPerPixel, shape.width, kLines) + Repeat(shape.line, kLines);
    Check({shape.name, FileHeader(3) + Repeat(page, 3), 3, ""});

    // Each page one pixel narrower: the last run of every line (two pixels
    // or more) goes past it.
    const std::string over =
        PageHeader(shape.bitsPerPixel, shape.width - 1, kLines) + Repeat(shape.line, kLines);
    Check({shape.name, FileHeader(2) + page + over, -1, "past its line"});
  }

  // Apple raster's blank rest of line among repeats.
  const std::string blankRest = Line({2, 2, 2}, 3, width) + "\x80";
  const std::string page = PageHeader(24, 100, kLines) + Repeat(blankRest, kLines);
  Check({"RGB: repeats, then a blank rest", FileHeader(2) + Repeat(page, 2), 2, ""});

  // One line in the middle of a page whose repeats go past its end.
  uint32_t narrow = 0;
  const std::string good = Line({2, 2, 2, 2}, 3, narrow);
  const std::string bad = Line({2, 2, 2, 3}, 3, width);
  const std::string broken = PageHeader(24, narrow, kLines) + Repeat(good, kLines / 2) + bad +
                             Repeat(good, kLines / 2 - 1);
  Check({"RGB: one line's last repeat past its end", FileHeader(1) + broken, -1, "past its line"});
}

TEST(AppleRasterTest, HeadersThatLieAreUncountable) {
  const Case cases[] = {
      {"no UNIRAST mark", std::string("UNIRASX\0", 8) + BigEndian(1) + kGrayPage, -1, "mark"},
      {"file header cut short", std::string("UNIRAST\0\0", 9), -1, "header cut short"},
      {"page header cut short", FileHeader(1) + kGrayPage.substr(0, 20), -1, "page header cut"},
      {"12 bits per pixel", FileHeader(1) + PageHeader(12, 4, 1) + Bytes({0x00, 0x80}), -1,
       "bits per pixel"},
      {"0 bits per pixel", FileHeader(1) + PageHeader(0, 4, 1) + Bytes({0x00, 0x80}), -1,
       "bits per pixel"},
      {"72 bits per pixel", FileHeader(1) + PageHeader(72, 4, 1) + Bytes({0x00, 0x80}), -1,
       "bits per pixel"},
      {"width 0", FileHeader(1) + PageHeader(8, 0, 1) + Bytes({0x00, 0x80}), -1, "width"},
      {"width past the bound",
       FileHeader(1) + PageHeader(8, (1u << 18) + 1, 1) + Bytes({0x00, 0x80}), -1, "width"},
      {"height 0", FileHeader(1) + PageHeader(8, 4, 0), -1, "height"},
      {"height past the bound", FileHeader(1) + PageHeader(8, 4, (1u << 21) + 1), -1, "height"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AppleRasterTest, CompressionThatClaimsTooMuchIsUncountable) {
  const std::string page = PageHeader(8, 4, 3);
  const Case cases[] = {
      {"a line repeated past the page's end", FileHeader(1) + page + Bytes({0x03, 0x03, 0x00}), -1,
       "past its page"},
      {"a repeat of 256 lines on the largest page, and nothing else",
       FileHeader(1) + PageHeader(64, 1u << 18, 1u << 21) + Bytes({0xff, 0x7f}) + std::string(8, 0),
       -1, "cut short"},
      {"a repeated run past the line's end", FileHeader(1) + page + Bytes({0x02, 0x04, 0x00}), -1,
       "past its line"},
      {"a literal run past the line's end",
       FileHeader(1) + page + Bytes({0x02, 0x01, 0x00, 0xfd, 1, 2, 3}), -1, "past its line"},
      {"a literal run cut short", FileHeader(1) + page + Bytes({0x02, 0xfd, 1, 2}), -1,
       "cut short"},
      {"lines missing at the end", FileHeader(1) + page + Bytes({0x01, 0x03, 0x00}), -1,
       "cut short"},
      {"stray bytes after the last page", FileHeader(1) + kGrayPage + std::string(3, '\0'), -1,
       "page header cut short"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AppleRasterTest, CountsWhatGhostscriptWrote) {
  size_t urf = 0;
  for (const RasterFixture& f : ReadRasterFixtures(KV_RASTER_STREAMS)) {
    if (f.format != "urf") continue;
    ++urf;
    const PageCounter::Result result =
        CountStreamFile(std::string(KV_RASTER_STREAMS) + "/" + f.file);
    EXPECT_EQ(PageCounter::Format::kAppleRaster, result.format) << f.file;
    EXPECT_EQ(f.pages, result.pages) << f.file << ": " << result.why;
    EXPECT_EQ(f.copies, result.copies) << f.file;
  }
  EXPECT_EQ(3u, urf) << "fixtures missing from cases.txt";
}

TEST(AppleRasterTest, CountsWhatLibcupsWritesOverManyWindows) {
  struct Made {
    const char* type;
    int dpi;
    int pages;
  };
  // At 150 dpi an sRGB Letter page is 6 MB before packing: the walk crosses
  // the reader's 1 MiB window inside runs and lines.
  const Made cases[] = {
      {"srgb_8", 150, 3}, {"sgray_8", 200, 2}, {"black_1", 300, 4},
      {"srgb_16", 72, 2}, {"cmyk_8", 100, 1},
  };
  TempDir dir;
  unsigned seed = 11;
  for (const Made& made : cases) {
    const std::string path = dir / "made.urf";
    documents::MakeRasterOf(path, documents::RasterKind::kApple, made.type, made.dpi, made.pages,
                            seed++);
    const PageCounter::Result result = CountStreamFile(path);
    EXPECT_EQ(PageCounter::Format::kAppleRaster, result.format) << made.type;
    EXPECT_EQ(made.pages, result.pages) << made.type << " " << made.dpi << ": " << result.why;
  }
}

TEST(AppleRasterTest, AStreamCutAnywhereInItsLastPageIsUncountable) {
  TempDir dir;
  const std::string path = dir / "whole.urf";
  documents::MakeRasterOf(path, documents::RasterKind::kApple, "srgb_8", 100, 2, 5);
  const std::string whole = ReadFile(path);
  ASSERT_EQ(2, CountBytes(whole).pages);
  const size_t half = whole.size() / 2 + 32;
  for (size_t cut : {half, half + 1, (half + whole.size()) / 2, whole.size() - 1}) {
    const StreamCount count = CountBytes(whole.substr(0, cut));
    EXPECT_EQ(-1, count.pages) << cut << " of " << whole.size();
  }
}

}  // namespace
