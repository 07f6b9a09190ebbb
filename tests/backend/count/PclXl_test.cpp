// The PCL XL counter over what real drivers sent (streams/pclxl, listed with
// their expected counts in cases.txt) and over small token sequences, one per
// rule of the format, written in both byte orders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

// Holds the PCL XL counter to recorded driver streams and to token sequences built in memory.
// Recorded files go through the whole counting path, format detection included, while the other
// tests call the counter directly through CountBytes. Two of the recordings are also cut at many
// offsets, to show that a truncated job never gains pages or copies. The grammar cases are
// functions that write into a builder, so one description runs in both byte orders: the builder
// fixes the order in its header and encodes later numbers to match. Values come before the
// attribute that names them, and attributes before their operator.
const std::string kStreams = KV_PCLXL_STREAMS;

// Skips format detection, so the bytes have to start at the XL header itself.
StreamCount CountBytes(const std::string& bytes) { return CountStreamBytes(CountPclXl, bytes); }

TEST(PclXlTest, CountsWhatTheDriversSent) {
  const std::vector<ColumnCase> cases = ReadColumnCases(kStreams);
  // Without a lower bound a missing table would leave the loop with nothing to do and the test
  // would pass.
  ASSERT_GE(cases.size(), 15u) << "cases.txt not found or short in " << kStreams;
  for (const ColumnCase& c : cases) {
    // The file is given whole, with whatever the driver put before the XL header, so the format
    // check below covers detection as well.
    const PageCounter::Result result = CountStreamFile(kStreams + "/" + c.file);
    EXPECT_EQ(PageCounter::Format::kPclXl, result.format) << c.file;
    EXPECT_EQ(c.pages, result.pages) << c.file << ": " << result.why;
    EXPECT_EQ(c.copies, result.copies) << c.file;
  }
}

// A driver's stream cut anywhere never counts more than the whole, and never
// more copies: a cut inside a token is uncountable, a cut between tokens
// keeps the pages already ended.
TEST(PclXlTest, DriverStreamsCutAnywhereNeverCountMore) {
  for (const char* file : {"gs-mono-3p-copies2.pxl", "foomatic-lj1320-3p.pxl"}) {
    const std::string whole = ReadFile(kStreams + "/" + file);
    // The direct call wants the header first, so anything before it is dropped. The closing
    // parenthesis marks the little-endian binding; a big-endian recording would not be found and
    // would stop the test at the next line.
    const size_t start = whole.find(") HP-PCL XL");
    ASSERT_NE(std::string::npos, start) << file;
    const std::string stream = whole.substr(start);
    const StreamCount full = CountBytes(stream);
    // Fixes the baseline first: if the whole stream were refused, pages would be -1 and the
    // comparisons below would mean nothing.
    ASSERT_EQ(3, full.pages) << file;
    long seenUncountable = 0;
    // Steps of seven bytes keep the run short and still land at varying places within tokens. The
    // first cut leaves an empty stream; the full length is never tried.
    for (size_t cut = 0; cut < stream.size(); cut += 7) {
      const StreamCount count = CountBytes(stream.substr(0, cut));
      if (count.pages < 0) {
        EXPECT_FALSE(count.why.empty()) << file << " cut at " << cut;
        ++seenUncountable;
        continue;
      }
      EXPECT_LE(count.pages, full.pages) << file << " cut at " << cut;
      EXPECT_LE(count.copies, full.copies) << file << " cut at " << cut;
    }
    // At least one cut must be refused. A counter that took every truncation for a normal end
    // would otherwise pass, since its counts would not exceed the whole.
    EXPECT_GT(seenUncountable, 0) << file;
  }
}

// Builds a PCL XL stream token by token in either byte order.
class Xl {
 public:
  // The first character of the header tells the reader the byte order, ')' for little-endian and
  // '(' for big-endian. It must agree with le_, which Number uses for everything after it.
  explicit Xl(bool littleEndian) : le_(littleEndian) {
    bytes_ = std::string(littleEndian ? ")" : "(") + " HP-PCL XL;2;0;Comment test\n";
  }
  // Takes a std::string, so zeros survive only if the caller builds one with a length, as the
  // whitespace case does with std::string(3, '\0').
  Xl& Raw(const std::string& raw) {
    bytes_ += raw;
    return *this;
  }
  Xl& Byte(int byte) {
    bytes_ += static_cast<char>(byte);
    return *this;
  }
  // Picks the lowest byte first or last according to the binding. The value 258 in two bytes is 02
  // 01 little-endian, where the shifts are 0 and 8, and 01 02 big-endian, where they are 8 and 0.
  // size must not exceed 4, as a shift of 32 or more on a uint32_t is undefined.
  Xl& Number(uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (le_ ? i : size - 1 - i);
      Byte(static_cast<int>((value >> shift) & 0xff));
    }
    return *this;
  }
  Xl& U8(int value) { return Byte(0xc0).Byte(value); }
  // The tag is one byte in either order; only the value after it is swapped.
  Xl& U16(uint32_t value) { return Byte(0xc1).Number(value, 2); }
  Xl& U32(uint32_t value) { return Byte(0xc2).Number(value, 4); }
  // Names the value written just before it, so the order of calls matters:
  // U16(4).Attr(0x31).Byte(0x44) gives c1 04 00 f8 31 44 in little-endian.
  Xl& Attr(int id) { return Byte(0xf8).Byte(id); }
  Xl& Attr16(uint32_t id) { return Byte(0xf9).Number(id, 2); }
  // Chooses the tag by size, since 0xfb leaves one byte for the length and 0xfa four. 255 bytes
  // start with fb ff, and 256 with fa 00 01 00 00 in little-endian.
  Xl& Data(const std::string& data) {
    if (data.size() < 256) return Byte(0xfb).Byte(static_cast<int>(data.size())).Raw(data);
    return Byte(0xfa).Number(static_cast<uint32_t>(data.size()), 4).Raw(data);
  }
  // What gs sends to open a session and a letter page.
  Xl& BeginSession() { return Raw("\xd1").Number(600, 2).Number(600, 2).Attr(0x89).Byte(0x41); }
  // Two value and attribute pairs come first, and the operator 0x43 then consumes them.
  Xl& BeginPage() { return U8(0).Attr(0x28).U8(2).Attr(0x25).Byte(0x43); }
  Xl& EndPage() { return Byte(0x44); }
  // States PageCopies ahead of the operator. The overload without an argument leaves it out, which
  // is how the cases tell a stated 1 from an unstated one.
  Xl& EndPage(uint32_t copies) { return U16(copies).Attr(0x31).Byte(0x44); }
  Xl& Page() { return BeginPage().EndPage(); }
  Xl& EndSession() { return Byte(0x42); }
  const std::string& bytes() const { return bytes_; }

 private:
  bool le_;
  std::string bytes_;
};

// The body is a function and not a string because it is run once for each byte order and its
// numbers differ between them.
struct TokenCase {
  const char* name;
  std::function<void(Xl&)> body;
  long pages;   // -1: uncountable
  long copies;  // when countable
  bool stated;  // when countable
};

TEST(PclXlTest, FollowsTheTokenGrammarInBothByteOrders) {
  // Read as tokens, these eight bytes would begin a page, end it twice and state five copies, so a
  // payload that is not skipped exactly shows up in the count.
  const std::string endPageBytes = "\x43\x44\x44\xc0\x05\xf8\x31\x44";
  const TokenCase cases[] = {
      {"two pages", [](Xl& x) { x.BeginSession().Page().Page().EndSession(); }, 2, 1, false},
      {"no pages", [](Xl& x) { x.BeginSession().EndSession(); }, 0, 1, false},
      {"whitespace between tokens",
       [](Xl& x) { x.BeginSession().Raw(" \n\t\r").Page().Raw(std::string(3, '\0')).Page(); }, 2, 1,
       false},
      {"PageCopies the same on every page",
       [](Xl& x) { x.BeginSession().BeginPage().EndPage(4).BeginPage().EndPage(4).EndSession(); },
       2, 4, true},
      {"PageCopies of 1 still said by the stream",
       [](Xl& x) { x.BeginSession().BeginPage().EndPage(1).EndSession(); }, 1, 1, true},
      {"PageCopies differing page by page: impressions",
       [](Xl& x) {
         // The page without PageCopies counts once: 2 + 3 + 1 = 6 impressions. As they already
         // include the copies, copies falls back to 1, while stated remains true.
         x.BeginSession().BeginPage().EndPage(2).BeginPage().EndPage(3).Page().EndSession();
       },
       6, 1, true},
      {"PageCopies over 255 in a uint16",
       [](Xl& x) { x.BeginSession().BeginPage().EndPage(258).EndSession(); }, 1, 258, true},
      {"PageCopies named by a uint16 attribute id",
       [](Xl& x) { x.BeginSession().BeginPage().U8(3).Attr16(0x31).EndPage().EndSession(); }, 1, 3,
       true},
      {"PageCopies given to another operator does not reach EndPage",
       [](Xl& x) { x.BeginSession().U8(5).Attr(0x31).BeginPage().EndPage().EndSession(); }, 1, 1,
       false},
      {"PageCopies of one page does not carry to the next",
       [](Xl& x) { x.BeginSession().BeginPage().EndPage(1).BeginPage().EndPage(); }, 2, 1, true},
      {"embedded data holding operator bytes",
       [&](Xl& x) { x.BeginSession().BeginPage().Byte(0xb1).Data(endPageBytes).EndPage(); }, 1, 1,
       false},
      {"long embedded data holding operator bytes",
       [&](Xl& x) {
         // Grows in steps of eight to exactly 70000 bytes, more than a 16-bit length can hold, so
         // Data uses its four-byte form.
         std::string big;
         while (big.size() < 70000) big += endPageBytes;
         x.BeginSession().BeginPage().Byte(0xb1).Data(big).EndPage().Page();
       },
       2, 1, false},
      {"array with a uint16 length",
       [](Xl& x) {
         // The length is itself a tagged value: 300 is written c1 2c 01 in little-endian, then
         // come 300 elements of one byte. They are all 0x44, the end-of-page operator, so an early
         // stop would add pages.
         x.BeginSession().BeginPage().Byte(0xc8).U16(300).Raw(std::string(300, '\x44'));
         x.Attr(0xab).Byte(0x7c).EndPage();
       },
       1, 1, false},
      {"array of sint16 with a ubyte length",
       [](Xl& x) {
         // The length counts elements and not bytes: three of two bytes make the six that follow.
         x.BeginSession().BeginPage().Byte(0xcb).U8(3).Raw(std::string(6, '\x44'));
         x.Attr(0xab).Byte(0x7c).EndPage();
       },
       1, 1, false},
      {"xy pairs and boxes of every type",
       [](Xl& x) {
         x.BeginSession().BeginPage();
         for (int type = 0; type < 6; ++type) {
           // Bytes per number for the six value types. A pair holds two of them and a box four, so
           // type 2, at 4 bytes, takes 8 and then 16 bytes.
           const int size[] = {1, 2, 4, 2, 4, 4};
           x.Byte(0xd0 + type).Raw(std::string(2 * size[type], '\x44')).Attr(0x4c);
           x.Byte(0xe0 + type).Raw(std::string(4 * size[type], '\x44')).Attr(0x42).Byte(0x81);
         }
         x.EndPage();
       },
       1, 1, false},
      {"unknown operators with their attributes",
       [](Xl& x) {
         x.BeginSession().BeginPage().U32(7).Attr(0xfe).Byte(0xbf).Byte(0x4a);
         x.Byte(0x46).Data("vendor").EndPage();
       },
       1, 1, false},
      {"vendor data counted by VUDataLength, with no data tag",
       [&](Xl& x) {
         x.BeginSession().BeginPage().U32(0x68704000).Attr(0x91);
         // No tag comes before these eight bytes, so the value under attribute 0x92 is the only
         // thing that says how far to skip.
         x.U32(static_cast<uint32_t>(endPageBytes.size())).Attr(0x92).Byte(0x46).Raw(endPageBytes);
         x.EndPage();
       },
       1, 1, false},
      {"a UEL ends the session",
       [](Xl& x) { x.BeginSession().Page().EndSession().Raw("\x1b%-12345X@PJL EOJ\n\x44\x44"); }, 1,
       1, false},
      {"a page never ended is not printed",
       [](Xl& x) { x.BeginSession().Page().Page().BeginPage(); }, 2, 1, false},
      {"a stream cut inside embedded data",
       [](Xl& x) {
         // Announces 1000 bytes and supplies two. The page already ended does not save the count:
         // a cut inside a token refuses the whole stream.
         x.BeginSession().Page().BeginPage().Byte(0xb1).Byte(0xfa).Number(1000, 4).Raw("ab");
       },
       -1, 0, false},
      {"a stream cut inside a value", [](Xl& x) { x.BeginSession().Page().Byte(0xc2).Raw("\x01"); },
       -1, 0, false},
      {"a reserved data type", [](Xl& x) { x.BeginSession().Page().Byte(0xc6).Page(); }, -1, 0,
       false},
      {"a control byte", [](Xl& x) { x.BeginSession().Page().Byte(0x07).Page(); }, -1, 0, false},
      {"an escape that is no UEL",
       [](Xl& x) {
         // The literal is split because E is a hex digit and \x1bE in one piece would not be an
         // escape followed by E.
         x.BeginSession()
             .Page()
             .Raw(
                 "\x1b"
                 "E")
             .Page();
       },
       -1, 0, false},
      {"an array length that is no ubyte or uint16",
       [](Xl& x) { x.BeginSession().BeginPage().Byte(0xc8).U32(2).Raw("ab").EndPage(); }, -1, 0,
       false},
      {"an array longer than the stream",
       [](Xl& x) { x.BeginSession().BeginPage().Byte(0xca).U16(0xffff).Raw("abcd").EndPage(); }, -1,
       0, false},
      {"embedded data longer than the stream",
       [](Xl& x) { x.BeginSession().Byte(0xfa).Number(0x3fff0000, 4).Page(); }, -1, 0, false},
      {"embedded data past any band a driver sends",
       [](Xl& x) { x.BeginSession().Byte(0xfa).Number(0xfffffff0u, 4).Page(); }, -1, 0, false},
      {"vendor data longer than the stream",
       [](Xl& x) { x.BeginSession().U32(5000).Attr(0x92).Byte(0x46).Page(); }, -1, 0, false},
      {"PageCopies past the bounds",
       [](Xl& x) { x.BeginSession().BeginPage().EndPage(60000).EndSession(); }, -1, 0, false},
      {"PageCopies as a real",
       [](Xl& x) { x.BeginSession().BeginPage().Byte(0xc5).Number(0x40000000, 4).Attr(0x31); }, -1,
       0, false},
  };
  for (const TokenCase& c : cases) {
    // Both orders must give the same result, and the label tells which of them failed.
    for (bool le : {true, false}) {
      Xl stream(le);
      c.body(stream);
      const StreamCount count = CountBytes(stream.bytes());
      const std::string label = std::string(c.name) + (le ? " (little-endian)" : " (big-endian)");
      EXPECT_EQ(c.pages, count.pages) << label << ": " << count.why;
      if (c.pages < 0) {
        EXPECT_FALSE(count.why.empty()) << label;
        // A refused stream has no meaningful copies or stated flag, so the table's 0 and false are
        // placeholders and are not compared.
        continue;
      }
      EXPECT_EQ(c.copies, count.copies) << label;
      EXPECT_EQ(c.stated, count.copiesInStream) << label;
    }
  }
}

TEST(PclXlTest, TellsWhereTheGrammarBroke) {
  Xl stream(true);
  stream.BeginSession().Page();
  // The size before the next byte is written equals that byte's zero-based offset, counted from
  // the start of the header.
  const size_t at = stream.bytes().size();
  stream.Byte(0xfd).Page();
  const StreamCount count = CountBytes(stream.bytes());
  EXPECT_EQ(-1, count.pages);
  // Looks for fragments only: the bad byte in hex and its offset in decimal, with the rest of the
  // message left open.
  EXPECT_NE(std::string::npos, count.why.find("0xfd")) << count.why;
  EXPECT_NE(std::string::npos, count.why.find(std::to_string(at))) << count.why;
}

TEST(PclXlTest, RefusesHeadersItCannotRead) {
  // Apart from the one without a header and the one cut short, these start with a plausible
  // header, so the refusal has to come from the binding character or the absent line feed. In the
  // first two the bytes 0x43 and 0x44 would otherwise read as a page.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ASCII binding", "' HP-PCL XL;2;0\n\x43\x44"},
      {"unknown binding", "* HP-PCL XL;2;0\n\x43\x44"},
      {"no header", "\xd1\x58\x02\x58\x02\xf8\x89\x41\x43\x44"},
      {"header without its line feed", ") HP-PCL XL;2;0;" + std::string(600, 'x')},
      {"header alone, cut", ") HP-PC"},
  };
  for (const auto& c : cases) {
    const StreamCount count = CountBytes(c.bytes);
    EXPECT_EQ(-1, count.pages) << c.name;
    EXPECT_FALSE(count.why.empty()) << c.name;
  }
}

}  // namespace
