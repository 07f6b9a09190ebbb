// SPL2, Samsung's QPDL (splix for Samsung, Xerox, Dell, Lexmark and Toshiba
// lasers; foo2qpdl for the CLP/CLX/ML models), after the PJL line ENTER
// LANGUAGE = QPDL. A stream of records, each named by its first byte:
//
//   0x00 page header, 17 bytes: ..., copies (2, big-endian) at byte 2, ...
//   0x13 page parameters: a 4-byte big-endian length, then that many bytes
//   0x0C band: number (1) | width (2) | height (2), then either one mono
//        strip (compression (1) | length (4) | data) or colour planes, each
//        plane (1 to 4) | compression (1) | length (4) | data, in rising
//        plane order (older colour streams put a band's four planes in one
//        record and close them with a 0 byte, newer ones a record per plane)
//   0x01 page end, 3 bytes: copies (2, big-endian)
//   0x09 job end, 1 byte
//
// A page is counted at its end record, with that record's copies; the band
// data is skipped by its length without being read.
#include <string>

#include "Languages.h"

namespace {

constexpr uint8_t kPageHeader = 0x00;
constexpr uint8_t kPageEnd = 0x01;
constexpr uint8_t kJobEnd = 0x09;
constexpr uint8_t kBand = 0x0c;
constexpr uint8_t kParameters = 0x13;

constexpr size_t kPageHeaderBytes = 17;
constexpr size_t kPageEndBytes = 3;
// A band's number, width and height after its record byte.
constexpr size_t kBandHeadBytes = 6;
// Colour planes are numbered 1 (cyan) to 4 (black).
constexpr uint8_t kLastPlane = 4;
constexpr uint8_t kPlanesEnd = 0;
// A band's strip of 128 lines of a 1200 dpi A3 page, uncompressed, is under
// 1 MiB; more is a damaged or crafted length.
constexpr uint32_t kMaxStripBytes = 16u << 20;
// Page parameters are a few dozen bytes.
constexpr uint32_t kMaxParameterBytes = 64u << 10;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string At(const ByteSource& in) { return " at byte " + std::to_string(in.Offset()); }

// Passes over one strip, `head` bytes of compression (and plane) then its
// 4-byte length, then the data. False when the length is absurd or cut.
bool SkipStrip(ByteSource& in, size_t head) {
  if (in.Fill(head + 4) < head + 4) return false;
  const uint32_t length = Be32(in.Data() + head);
  if (length > kMaxStripBytes) return false;
  in.Consume(head + 4);
  return in.Skip(length);
}

// Passes over a band record from its first byte.
bool SkipBand(ByteSource& in) {
  if (in.Fill(kBandHeadBytes + 1) < kBandHeadBytes + 1) return false;
  const uint8_t first = in.Data()[kBandHeadBytes];
  in.Consume(kBandHeadBytes);
  if (first < 1 || first > kLastPlane) return SkipStrip(in, 1);
  // Planes follow while the next byte names a later plane: none of 2 to 4
  // is a record byte, so a plane cannot be taken for the next record.
  // Older streams close a band's planes with a 0; a page header cannot
  // follow a band, so a 0 there is that mark.
  uint8_t plane = 0;
  for (;;) {
    const int next = in.Peek();
    if (next == kPlanesEnd) {
      in.Consume(1);
      return true;
    }
    if (next <= plane || next > kLastPlane) return true;
    plane = static_cast<uint8_t>(next);
    if (!SkipStrip(in, 2)) return false;
  }
}

}  // namespace

StreamCount CountSpl2(ByteSource& in) {
  CopyTally tally;
  bool inPage = false;
  bool sawRecord = false;
  for (;;) {
    const int type = in.Peek();
    // The job's end: the data's, or the UEL that closes the job.
    if (type < 0 || type == 0x1b) break;
    sawRecord = true;
    switch (type) {
      case kPageHeader:
        if (inPage) return StreamCount::Uncountable("a page started inside a page" + At(in));
        if (in.Fill(kPageHeaderBytes) < kPageHeaderBytes)
          return StreamCount::Uncountable("a page header cut short" + At(in));
        in.Consume(kPageHeaderBytes);
        inPage = true;
        break;
      case kPageEnd: {
        if (!inPage) return StreamCount::Uncountable("a page ended that never started" + At(in));
        if (in.Fill(kPageEndBytes) < kPageEndBytes)
          return StreamCount::Uncountable("a page end cut short" + At(in));
        const long copies = in.Data()[1] << 8 | in.Data()[2];
        in.Consume(kPageEndBytes);
        inPage = false;
        if (!tally.Page(copies)) return StreamCount::Uncountable("pages or copies past the bounds");
        break;
      }
      case kBand:
        if (!inPage) return StreamCount::Uncountable("a band outside any page" + At(in));
        if (!SkipBand(in)) return StreamCount::Uncountable("a band cut short or too long" + At(in));
        break;
      case kParameters: {
        if (in.Fill(5) < 5) return StreamCount::Uncountable("page parameters cut short" + At(in));
        const uint32_t length = Be32(in.Data() + 1);
        if (length > kMaxParameterBytes)
          return StreamCount::Uncountable("page parameters of " + std::to_string(length) +
                                          " bytes" + At(in));
        in.Consume(5);
        if (!in.Skip(length)) return StreamCount::Uncountable("page parameters cut short" + At(in));
        break;
      }
      case kJobEnd:
        in.Consume(1);
        break;
      default:
        return StreamCount::Uncountable("an unknown SPL2 record " + std::to_string(type) + At(in));
    }
  }
  if (in.Failed()) return StreamCount::Uncountable("the stream could not be read");
  if (!sawRecord) return StreamCount::Uncountable("no SPL2 record");
  // A page whose end never came may or may not come out of the printer.
  if (inPage) return StreamCount::Uncountable("the stream ends inside a page");
  return tally.Result(true);
}
