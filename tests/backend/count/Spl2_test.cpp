// SPL2 (QPDL) pages and copies: streams made by splix and foo2qpdl through
// their CUPS queues, then small streams built here, one per rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

const std::string kStreams = KV_STREAMS_DIR "/host/";

// Expected counts follow from each document and the queue's options (see
// streams/host/cases.txt).
TEST(Spl2Test, CountsWhatTheDriversMade) {
  // Both counts are what the stream itself must yield: three pages printed twice are 3 pages and 2
  // copies, not 6 pages.
  struct Case {
    const char* file;
    long pages;
    long copies;
  };
  const Case cases[] = {
      {"spl2-ml2010-1p.spl", 1, 1},
      {"spl2-ml2010-3p.spl", 3, 1},
      // splix writes CUPS's copies into every page for the printer to make.
      {"spl2-ml2010-3p-copies2.spl", 3, 2},
      {"spl2-ml1660-3p-duplex.spl", 3, 1},
      // Colour: four planes in one band record (QPDL 1), a record per plane
      // (QPDL 2), and page parameters before the bands (QPDL 5).
      {"spl2-clp200-3p-color.spl", 3, 1},
      {"spl2-clp300-3p-color.spl", 3, 1},
      {"spl2-clp310-3p-color.spl", 3, 1},
      {"spl2-foo2qpdl-ml1670-3p.spl", 3, 1},
      {"spl2-foo2qpdl-ml1670-3p-n2.spl", 3, 2},
      {"spl2-foo2qpdl-clp300-3p-color.spl", 3, 1},
  };
  for (const Case& c : cases) {
    // This goes through PageCounter::Count on the open file, so the PJL header and the sniffing
    // are tested too; the tests below hand bytes straight to CountSpl2.
    ExpectDriverStream(kStreams + c.file, PageCounter::Format::kSpl2, c.pages, c.copies);
  }
}

TEST(Spl2Test, ADriverStreamCutShortIsNotCounted) {
  const std::string whole = ReadFile(kStreams + "spl2-clp300-3p-color.spl");
  const std::string enter = "QPDL\n";
  const size_t start = whole.find(enter);
  // Without this stop, a missing marker would leave npos + 5, which wraps to 4, and the cuts would
  // be made in a stream that still begins inside the PJL header.
  ASSERT_NE(std::string::npos, start);
  const std::string stream = whole.substr(start + enter.size());
  // Cut inside the first page header, inside a band, and before the last
  // page's end.
  ExpectCutShortUncountable(CountSpl2, stream, {size_t{10}, stream.size() / 2, stream.size() - 14});
}

// Appends the value high byte first, whatever the host's byte order: 30 becomes 00 00 00 1e.
void Put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
}

// Builds 17 bytes: two fixed, the copies high byte first, then 13 fixed. The lengths are passed
// explicitly because the literals hold NULs, at which a plain C string would end.
std::string PageHeader(uint16_t copies) {
  std::string record("\x00\x06", 2);
  record += static_cast<char>(copies >> 8);
  record += static_cast<char>(copies & 0xff);
  record += std::string("\x00\x13\x30\x18\xce\x01\x00\x01\x00\x00\x02\x01\x06", 13);
  return record;
}
// Three bytes, with the copies stated again after the 0x01, so a test can make them differ from
// the page header's.
std::string PageEnd(uint16_t copies) {
  std::string record("\x01", 1);
  record += static_cast<char>(copies >> 8);
  record += static_cast<char>(copies & 0xff);
  return record;
}
// The explicit 6 keeps the bytes from the NUL on; without it the head would be only four bytes
// long.
const std::string kBandHead("\x0c\x05\x13\x30\x00\x80", 6);
// A mono band: compression 0x11, then `data` bytes.
std::string MonoBand(uint32_t data, uint32_t claimed) {
  // `claimed` goes into the length field while `data` bytes are really written, so the two can
  // disagree: MonoBand(10, 11) makes the band's length take in the first byte of whatever follows.
  std::string record = kBandHead + "\x11";
  Put32(record, claimed);
  return record + std::string(data, '\xef');
}
std::string MonoBand(uint32_t data) { return MonoBand(data, data); }
// A colour band carrying the given planes, each with `data` bytes.
std::string ColourBand(std::vector<uint8_t> planes, uint32_t data) {
  // One head serves all the planes, and each plane then brings its own 4-byte length.
  // ColourBand({1, 2, 3, 4}, 30) is 6 + 4 * (6 + 30) = 150 bytes; with `data` 0 the planes are
  // bare 6-byte heads.
  std::string record = kBandHead;
  for (uint8_t plane : planes) {
    record += static_cast<char>(plane);
    record += '\x13';
    Put32(record, data);
    record += std::string(data, '\x39');
  }
  return record;
}
std::string Parameters(uint32_t data, uint32_t claimed) {
  // As in MonoBand, the length written is `claimed`, so Parameters(3, 0x01000000) announces 16 MiB
  // with three bytes behind it.
  std::string record("\x13", 1);
  Put32(record, claimed);
  return record + std::string(data, '\x15');
}
// Several countable cases below leave this record out, so a stream that ends after a complete page
// must count without it.
const std::string kJobEnd("\x09", 1);
const std::string kUel = "\x1b%-12345X";

TEST(Spl2Test, FollowsTheRecordRules) {
  struct Case {
    const char* name;
    std::string stream;
    long pages;  // -1: not countable
    long copies;
  };
  // A complete page from header to end. Put after a bare PageHeader it opens a second page inside
  // the first, and after a lone PageEnd it shows that a good page does not make up for the bad
  // record.
  const std::string page = PageHeader(1) + MonoBand(20) + MonoBand(7) + PageEnd(1);
  // Where every page states the same copies, pages and copies stay apart (2 and 3). Where they
  // differ, the count turns to impressions with copies 1: 1 + 4 = 5. After the UEL, the three 0x01
  // bytes would read as a page end outside a page, so the case counts only if reading stops there.
  // A job end alone gives 0 pages, but an empty stream is not countable. 10000 copies still fit
  // the 16-bit field, so the counter meets the value unchanged and has to refuse it.
  const Case cases[] = {
      {"two pages", page + page + kJobEnd + kUel, 2, 1},
      {"copies of each page",
       PageHeader(3) + MonoBand(5) + PageEnd(3) + PageHeader(3) + PageEnd(3) + kJobEnd, 2, 3},
      {"copies that change: impressions",
       PageHeader(1) + PageEnd(1) + PageHeader(4) + PageEnd(4) + kJobEnd, 5, 1},
      {"the page end's copies count", PageHeader(1) + MonoBand(5) + PageEnd(2), 1, 2},
      {"four planes in one band",
       PageHeader(1) + ColourBand({1, 2, 3, 4}, 30) + ColourBand({1, 2, 3, 4}, 0) + PageEnd(1) +
           kJobEnd,
       1, 1},
      {"four planes closed by a 0",
       PageHeader(1) + ColourBand({1, 2, 3, 4}, 30) + std::string(1, '\0') +
           ColourBand({1, 2, 3, 4}, 2) + std::string(1, '\0') + PageEnd(1) + kJobEnd,
       1, 1},
      {"a record per plane",
       PageHeader(1) + ColourBand({1}, 9) + ColourBand({2}, 9) + ColourBand({3}, 9) +
           ColourBand({4}, 9) + PageEnd(1) + kJobEnd,
       1, 1},
      {"page parameters", PageHeader(1) + Parameters(35, 35) + ColourBand({4}, 12) + PageEnd(1), 1,
       1},
      {"no page, only the job's end", kJobEnd + kUel, 0, 1},
      {"the UEL ends the stream", page + kUel + "\x01\x01\x01", 1, 1},
      {"nothing", "", -1, 1},
      {"a page end without a header", PageEnd(1) + page, -1, 1},
      {"a page inside a page", PageHeader(1) + page, -1, 1},
      {"a band outside a page", page + MonoBand(4) + page, -1, 1},
      {"the stream ends inside a page", page + PageHeader(1) + MonoBand(10), -1, 1},
      {"a page header cut short", page + PageHeader(1).substr(0, 9), -1, 1},
      {"a page end cut short", PageHeader(1) + PageEnd(1).substr(0, 2), -1, 1},
      {"a band past the end", PageHeader(1) + MonoBand(10, 11) + PageEnd(1), -1, 1},
      {"a band of absurd length", PageHeader(1) + MonoBand(10, 0x7fffffff) + PageEnd(1), -1, 1},
      {"a band head cut short", PageHeader(1) + kBandHead.substr(0, 4), -1, 1},
      {"parameters of absurd length", PageHeader(1) + Parameters(3, 0x01000000) + PageEnd(1), -1,
       1},
      {"an unknown record", PageHeader(1) + "\x42" + PageEnd(1), -1, 1},
      {"planes out of order", PageHeader(1) + ColourBand({3, 2}, 4) + PageEnd(1), -1, 1},
      {"copies past the bounds", PageHeader(10000) + PageEnd(10000), -1, 1},
  };
  // ExpectRuleCount compares copies only when pages is 0 or more; in the -1 rows the last column
  // is a filler, and a non-empty `why` is required instead.
  for (const Case& c : cases) ExpectRuleCount(CountSpl2, c.name, c.stream, c.pages, c.copies);
}

}  // namespace
