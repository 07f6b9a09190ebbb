// The Epson counter over streams the installed drivers made (listed with
// their documents and expected counts in streams/epson/cases.txt), and over
// small hand-made streams, one per rule the counter follows: payloads that
// hold form feeds, announced lengths, remote mode, ESC/P-R frames, damaged
// and cut streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

// Checks the Epson page counter in three ways. One test reads a table of recorded streams and
// counts them twice from the same descriptor, directly with CountEpson and then through
// PageCounter::Count, which must also recognise the format. Another joins small string helpers and
// shared command constants into short streams in memory, and compares pages, copies and the reason
// given for a refusal. The last writes a stream longer than two reader windows to a temporary
// file, so that run-length data has to be followed from one window into the next.
const std::string kStreams = KV_EPSON_STREAMS;

// The untouched table row is kept in line so that a failed expectation prints the driver, document
// and options along with the numbers.
struct DriverCase {
  std::string file;
  std::string line;
  long pages = 0;
  long copies = 0;
};

// Strips spaces only, so a tab stays in the field. For " a b " first is 1 and last is 3, which
// gives substr(1, 3), "a b". Text of spaces alone finds npos and becomes an empty string before
// the subtraction is reached.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// cases.txt: file | driver | document | options | pages | copies
std::vector<DriverCase> ReadCases() {
  // A table that cannot be opened gives an empty vector here and no failure of its own; the
  // caller's check on the number of rows catches it.
  std::vector<DriverCase> cases;
  std::ifstream list(kStreams + "/cases.txt");
  std::string line;
  while (std::getline(list, line)) {
    // A comment needs its # in the first column; with a space before it the line would be split
    // like a row and reported for its field count.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '|')) fields.push_back(Trim(field));
    // The check comes before the indexing below, which needs fields 4 and 5 to exist. getline
    // yields nothing after a final '|', so a row whose last column is missing has five fields and
    // is reported too.
    if (fields.size() != 6) {
      ADD_FAILURE() << "a line of cases.txt without its six fields: " << line;
      continue;
    }
    // std::stol throws when a column does not start with a number, which ends the calling test
    // instead of counting the row as zero.
    cases.push_back({fields[0], line, std::stol(fields[4]), std::stol(fields[5])});
  }
  return cases;
}

TEST(EpsonTest, CountsTheDriversStreams) {
  const std::vector<DriverCase> cases = ReadCases();
  // Every driver and option make.sh runs is in the table.
  ASSERT_EQ(17u, cases.size());
  for (const DriverCase& c : cases) {
    // Both counts use this one descriptor with no seek between them, so the second expectation
    // holds only if Count starts from the beginning of the file however far CountEpson has read.
    const int fd = open((kStreams + "/" + c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.file;
    ByteSource in(fd, 0);
    const StreamCount count = CountEpson(in);
    EXPECT_EQ(c.pages, count.pages) << c.line << ": " << count.why;
    EXPECT_EQ(c.copies, count.copies) << c.line;
    // The copies are compared although the flag must stay false: the counter reports a number
    // without claiming that the stream stated it.
    EXPECT_FALSE(count.copiesInStream) << c.line;
    // The whole backend sniffs each of them as Epson, whatever its opening
    // (NULs and EJL, or a reset), and counts the same.
    const PageCounter::Result whole = PageCounter::Count(fd);
    EXPECT_EQ(PageCounter::Format::kEpson, whole.format) << c.line;
    EXPECT_EQ(c.pages, whole.pages) << c.line;
    close(fd);
  }
}

// Taking ints lets the cases list zeros and values such as 0xff directly: a string literal passed
// as const char* would stop at its first zero, and 0xff in a list of plain char can be refused as
// a narrowing conversion.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int byte : bytes) out += static_cast<char>(byte);
  return out;
}

// An ESC/P-R frame: ESC, class, 4-byte little-endian length, name, params.
std::string Frame(char kind, const char* name, const std::string& params) {
  // The length counts the parameters and leaves out the four-letter name. Frame('p', "setn",
  // "\x01") gives ESC, p, 01 00 00 00, setn, 01. A parameter that is a zero byte has to come as
  // std::string(1, 0), since the literal "\0" would convert to an empty string.
  const size_t n = params.size();
  return "\x1b" + std::string(1, kind) +
         Bytes({static_cast<int>(n & 0xff), static_cast<int>(n >> 8 & 0xff),
                static_cast<int>(n >> 16 & 0xff), static_cast<int>(n >> 24 & 0xff)}) +
         name + params;
}

// These openings are joined in front of the cases below. Those holding zero bytes are built with
// an explicit length, because a plain conversion from the literal would end at the first zero and
// leave kEjl empty.
const std::string kReset = "\x1b@";
const std::string kEjl = std::string("\0\0\0\x1b\x01@EJL 1284.4\n@EJL     \n", 28);
// The announced length is 8, low byte first: one zero byte and the seven letters of REMOTE1. With
// the five bytes before them that makes the 13 given here.
const std::string kRemote = std::string("\x1b(R\x08\x00\x00REMOTE1", 13);
const std::string kRemoteExit = std::string("\x1b\x00\x00\x00", 4);
// The literal is split because \x takes as many hex digits as follow it: written in one piece,
// \x00E would become the single byte 0x0E and the name would lose its first letter. The length 6
// is a zero byte and the five letters.
const std::string kEscpr = std::string(
    "\x1b(R\x06\x00\x00"
    "ESCPR",
    11);
const std::string kGraphics = std::string("\x1b(G\x01\x00\x01", 6);
// A remote-mode command: two letters, a little-endian length of 2, then the parameters 00 02. It
// has to stand between kRemote and kRemoteExit to be read as one.
const std::string kDuplexOn = std::string("DP\x02\x00\x00\x02", 6);

// The bytes are a std::string and not a const char* because many cases hold zeros, which would
// otherwise cut them short.
struct ByteCase {
  const char* name;
  std::string bytes;
  long pages;  // -1: uncountable
};

// A count of zero or less gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// In the first ESC * case the bytes 3, 0 announce three columns of one byte, so three 0x0C are
// skipped, B joins A on the page and the last form feed ends page 1. Taken as text, the first 0x0C
// would end A's page and B would make a second. Rasters are sized by dots: ESC . with 2 rows of 16
// dots carries 2 × 16 / 8 = 4 bytes.
TEST(EpsonTest, FollowsEachRule) {
  // Where a payload holds 0x0C, reading it as text would end a page early:
  // a mark before the command and another after it make that a second page.
  const ByteCase cases[] = {
      {"text pages end at form feeds", kReset + "one\fone\f", 2},
      {"marks after the last form feed are a page", kReset + "one\ftwo", 2},
      {"form feeds on a page that never moved are not pages", kReset + "one\f\f\f\x1b@\f", 1},
      {"a blank page fed by lines is a page", kReset + "one\f\n\n\ftwo\f", 3},
      {"nothing at all", kReset, 0},
      {"ESC * bit image holding form feeds",
       "A" + Bytes({0x1b, '*', 0, 3, 0, 0x0c, 0x0c, 0x0c}) + "B\f", 1},
      {"ESC * 24-dot bit image: 3 bytes a column",
       "A" + Bytes({0x1b, '*', 39, 1, 0, 0x0c, 0x0c, 0x0c}) + "B\f", 1},
      {"ESC * 48-dot bit image: 6 bytes a column",
       "A" + Bytes({0x1b, '*', 72, 1, 0, 12, 12, 12, 12, 12, 12}) + "B\f", 1},
      {"ESC K bit image holding form feeds", "A" + Bytes({0x1b, 'K', 2, 0, 0x0c, 0x0c}) + "B\f", 1},
      {"ESC ? makes ESC L 24-dot",
       "A" + Bytes({0x1b, '?', 'L', 39, 0x1b, 'L', 1, 0, 12, 12, 12}) + "B\f", 1},
      {"ESC ^ 9-dot image: 2 bytes a column", "A" + Bytes({0x1b, '^', 0, 1, 0, 12, 12}) + "B\f", 1},
      {"ESC . raster, uncompressed",
       "A" + Bytes({0x1b, '.', 0, 20, 20, 2, 16, 0, 12, 12, 12, 12}) + "B\f", 1},
      {"ESC . raster with two bits a dot (ESC ( e)",
       "A" + Bytes({0x1b, '(', 'e', 2, 0, 0, 0x10, 0x1b, '.', 0, 20, 20, 1, 8, 0, 12, 12}) + "B\f",
       1},
      {"ESC . raster, run-length: a run and literals",
       "A" + Bytes({0x1b, '.', 1, 20, 20, 2, 24, 0, 0xfe, 0x0c, 2, 12, 12, 12}) + "B\f", 1},
      {"ESC i raster in graphics mode, run-length",
       kGraphics + "A" + Bytes({0x1b, 'i', 0, 1, 2, 3, 0, 2, 0, 0xfc, 0x0c, 0x01, 12, 12}) + "B\f",
       1},
      {"ESC i raster in graphics mode, uncompressed",
       kGraphics + "A" + Bytes({0x1b, 'i', 0, 0, 1, 2, 0, 1, 0, 0x0c, 0x0c}) + "B\f", 1},
      {"ESC i n in text mode is a one-byte switch", kReset + "A" + Bytes({0x1b, 'i', 1}) + "B\f",
       1},
      {"a parenthesised command skipped by its length",
       "A" + Bytes({0x1b, '(', 'c', 4, 0, 12, 12, 12, 12}) + "B\f", 1},
      {"ESC C 0 n: page length in inches (12)", "A" + Bytes({0x1b, 'C', 0, 12}) + "B\f", 1},
      {"ESC C n: page length in lines", "A" + Bytes({0x1b, 'C', 12}) + "B\f", 1},
      {"tab stops up to their NUL", "A" + Bytes({0x1b, 'D', 8, 12, 16, 0}) + "B\f", 1},
      {"user characters: 3 attribute bytes and 3 bytes a column",
       "A" + Bytes({0x1b, '&', 0, 'a', 'b', 0, 1, 0, 12, 12, 12, 0, 2, 0, 12, 12, 12, 12, 12, 12}) +
           "B\f",
       1},
      {"fixed parameters that are form feeds",
       "A" + Bytes({0x1b, '3', 12, 0x1b, '$', 12, 12, 0x1b, 'J', 12, 0x1b, 'X', 0, 12, 12}) + "B\f",
       1},
      {"remote mode with form feeds and ESC in its parameters",
       kReset + "A" + kRemote + Bytes({'X', 'Y', 3, 0, 0x1b, 12, 0}) + kRemoteExit + "B\f", 1},
      {"remote mode announced with more bytes than its name",
       kReset + "A" + std::string("\x1b(R\x0a\x00\x00REMOTE1\x0c\x0c", 15) +
           Bytes({'X', 'Y', 1, 0, 0x0c}) + kRemoteExit + "B\f",
       1},
      {"EJL lines before the reset", kEjl + kReset + "one\fone\f", 2},
      {"a Universal Exit Language ends the stream", kReset + "one\f\x1b%-12345X@PJL\ftwo\f", 1},
      {"duplex, last page first: the leading blank side is the back of the last sheet",
       kEjl + kReset + kRemote + kDuplexOn + kRemoteExit + kGraphics + "\n\f" +
           Bytes({0x1b, 'i', 0, 0, 1, 1, 0, 1, 0, 0xff}) + "\f" +
           Bytes({0x1b, 'i', 0, 0, 1, 1, 0, 1, 0, 0xff}) + "\f",
       2},
      {"simplex: a leading blank page is the document's",
       kEjl + kReset + kRemote + kRemoteExit + kGraphics + "\n\f" +
           Bytes({0x1b, 'i', 0, 0, 1, 1, 0, 1, 0, 0xff}) + "\f",
       2},
      {"ESC/P-R: a page per sttp ... endp",
       kEjl + kReset + kEscpr + Frame('j', "setj", "xx") +
           Repeat(Frame('p', "sttp", "") + Frame('p', "setn", "\x01") +
                      Frame('d', "dsnd", "\x0c\x0c\x1b\x0c") +
                      Frame('p', "endp", std::string(1, 0)),
                  3) +
           Frame('j', "endj", "") + kReset + kRemote + kRemoteExit,
       3},
      {"ESC/P-R duplex: the unnumbered back after an odd last page is padding",
       kEscpr + Frame('p', "sttp", "") + Frame('p', "setn", "\x01") + Frame('d', "dsnd", "\x0c") +
           Frame('p', "endp", "\x01") + Frame('p', "sttp", "") + Frame('d', "dsnd", "\xff") +
           Frame('p', "endp", std::string(1, 0)),
       1},
      {"ESC/P-R: a blank numbered page is a page",
       kEscpr + Frame('p', "sttp", "") + Frame('p', "setn", "\x01") +
           Frame('p', "endp", std::string(1, 0)),
       1},
      {"ESC/P-R frame with an absurd length",
       kEscpr + Frame('p', "sttp", "") +
           "\x1b"
           "d" +
           Bytes({0xff, 0xff, 0xff, 0x7f}) + "dsnd",
       -1},
      {"ESC/P-R bytes outside any frame", kEscpr + Frame('p', "sttp", "") + "junk", -1},
      {"a long run-length block that ends right before a page",
       kGraphics + "A" + Bytes({0x1b, 'i', 0, 1, 2, 0x03, 0x0a, 1, 0}) +
           Repeat(Bytes({0x81, 0}), 20) + Bytes({2, 12, 12, 12}) + "B\f",
       1},
      {"cut inside a bit image", "A" + Bytes({0x1b, '*', 0, 10, 0, 1, 2, 3}), -1},
      {"cut inside a run-length raster", "A" + Bytes({0x1b, '.', 1, 20, 20, 8, 64, 0, 0xf0}), -1},
      {"cut inside an ESC/P-R frame", kEscpr + Frame('d', "dsnd", "0123456789").substr(0, 14), -1},
      {"cut inside remote mode", kRemote + Bytes({'X', 'Y', 9, 0, 1}), -1},
      {"a bit image of an unknown density", "A" + Bytes({0x1b, '*', 99, 1, 0, 0}) + "\f", -1},
      {"ESC . compression 2 (TIFF mode) is not walked",
       "A" + Bytes({0x1b, '.', 2, 20, 20, 1, 0, 0}) + "\f", -1},
      {"tab stops without their NUL", "A" + Bytes({0x1b, 'B'}) + std::string(100, 'x'), -1},
      {"an EJL line without its end", std::string("\x1b\x01@EJL ") + std::string(5000, 'x'), -1},
      {"user characters wider than any font",
       "A" + Bytes({0x1b, '&', 0, 'a', 'a', 0, 200, 0}) + std::string(600, 'x'), -1},
      {"a damaged remote-mode exit", kRemote + Bytes({0x1b, 0, 1, 0}) + "A\f", -1},
      {"more pages than the bounds", Repeat("A\f", static_cast<int>(kMaxPages) + 1), -1},
  };
  // Run-length cases are sized by what they unpack to. In the long block 0x0a03 announces 2563
  // bytes for one row: twenty pairs of 0x81 give 257 - 129 = 128 bytes apiece, 2560 in all, and
  // the count byte 2 brings three literals. Stopping a step early would leave those 0x0C to be
  // read as form feeds.
  for (const ByteCase& c : cases) {
    ByteSource in(c.bytes.data(), c.bytes.size());
    const StreamCount count = CountEpson(in);
    EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
    // A refusal must also say why; the wording is left open, so messages may change without
    // touching the table.
    if (c.pages < 0) {
      EXPECT_FALSE(count.why.empty()) << c.name;
    }
    // Copies stay at 1 for refused streams as well, so this check is not skipped when pages is -1.
    EXPECT_EQ(1, count.copies) << c.name;
  }
}

// Bands whose runs fall across the reader's 1 MiB window at every
// alignment (two-byte repeats mixed with three-byte literals holding form
// feeds), counted from a file as the backend reads it.
TEST(EpsonTest, WalksRunLengthBandsAcrossTheReadersWindow) {
  // One row of 744 bytes: 5 × 128 repeated, one literal FF, 103 repeated.
  const std::string row = Repeat(Bytes({0x81, 0}), 5) + Bytes({0, 0x0c, 0x9a, 0});
  // The header announces 0x02e8 = 744 bytes a row and 180 rows. A row unpacks to 640 + 1 + 103 =
  // 744 but takes only 14 bytes here, so a band is 9 + 180 × 14 = 2529 bytes. Changing the row
  // means changing the announced width with it.
  const std::string band = Bytes({0x1b, 'i', 0, 1, 2, 0xe8, 0x02, 180, 0}) + Repeat(row, 180);
  // Two bands share a page, and the ESC ( v after each, with its two-byte parameter, must not end
  // it. Only the closing form feed does, so the expected count is the number of repeats.
  const std::string page = Repeat(band + "\r" + Bytes({0x1b, '(', 'v', 2, 0, 180, 0}), 2) + "\r\f";
  const int pages = 500;
  // A page takes 5076 bytes, so 500 of them make 2,538,000, more than two windows of 1,048,576.
  const std::string stream = kEjl + kReset + kGraphics + Repeat(page, pages) + kReset;
  // Guards the purpose of the test: with fewer pages or a larger window the count could still be
  // right while few or no bands cross a boundary.
  ASSERT_GT(stream.size(), 2 * ByteSource::kWindow);
  TempDir dir;
  // Going through a file matters, since a source built over memory is handed the whole stream at
  // once.
  const StreamCount count = CountStreamThroughFile(CountEpson, dir / "bands.prn", stream);
  EXPECT_EQ(pages, count.pages) << count.why;
}

}  // namespace
