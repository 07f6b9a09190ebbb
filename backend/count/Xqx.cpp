// XQX, the host-based stream of foo2xqx (HP LaserJet P1005/P1006/P1007/P1008,
// P1505, P2014, M1005, M1120, Pro M1132 and M1212nf): after the PJL header,
// the signature ",XQX", then records, each opening with two big-endian
// words: its type, then for a raster data record its byte length, for any
// other its item count. An item is id (4) | length (4) | value. A page is a
// start-page record ... end-page record; its start carries the copies the
// printer makes of it. Raster data is skipped by its length unread.
#include <cstring>
#include <string>

#include "Languages.h"

namespace {

constexpr size_t kRecordHeader = 8;
constexpr size_t kItemHeader = 8;
constexpr uint32_t kStartPage = 3;
constexpr uint32_t kEndPage = 4;
constexpr uint32_t kRasterData = 7;
// The page item holding the printer's copies.
constexpr uint32_t kItemCopies = 0x20000005;
// Records carry about 15 items of 4 bytes (a JBIG header 20).
constexpr uint32_t kMaxItems = 256;
constexpr uint32_t kMaxItemBytes = 4096;
// A page's JBIG data comes in pieces well under a MiB; more is a damaged or
// crafted length.
constexpr uint32_t kMaxDataBytes = 64u << 20;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string At(const ByteSource& in) { return " at byte " + std::to_string(in.Offset()); }

// Passes over `items` items, keeping the copies item's value in `copies`.
// False when an item is cut or its length absurd.
bool SkipItems(ByteSource& in, uint32_t items, long* copies) {
  for (uint32_t i = 0; i < items; ++i) {
    if (in.Fill(kItemHeader + 4) < kItemHeader) return false;
    const uint32_t id = Be32(in.Data());
    const uint32_t length = Be32(in.Data() + 4);
    if (length > kMaxItemBytes) return false;
    if (id == kItemCopies && length == 4 && in.Available() >= kItemHeader + 4) {
      const uint32_t value = Be32(in.Data() + kItemHeader);
      *copies = value > static_cast<uint32_t>(kMaxCopies) ? kMaxCopies + 1 : value;
    }
    in.Consume(kItemHeader);
    if (!in.Skip(length)) return false;
  }
  return true;
}

}  // namespace

StreamCount CountXqx(ByteSource& in) {
  if (in.Fill(4) < 4 || memcmp(in.Data(), ",XQX", 4) != 0)
    return StreamCount::Uncountable("no XQX signature");
  in.Consume(4);
  CopyTally tally;
  bool inPage = false;
  long copies = 1;
  for (;;) {
    const size_t got = in.Fill(kRecordHeader);
    // The job's end: the data's, or the PJL that closes the job.
    if (got == 0 || in.Data()[0] == 0x1b) break;
    if (got < kRecordHeader) return StreamCount::Uncountable("a record cut short" + At(in));
    const uint32_t type = Be32(in.Data());
    const uint32_t second = Be32(in.Data() + 4);
    if (type == kRasterData) {
      if (!inPage) return StreamCount::Uncountable("raster outside any page" + At(in));
      if (second > kMaxDataBytes)
        return StreamCount::Uncountable("raster data of " + std::to_string(second) + " bytes" +
                                        At(in));
      in.Consume(kRecordHeader);
      if (!in.Skip(second)) return StreamCount::Uncountable("raster data cut short" + At(in));
      continue;
    }
    if (second > kMaxItems)
      return StreamCount::Uncountable("a record of " + std::to_string(second) + " items" + At(in));
    if (type == kStartPage) {
      if (inPage) return StreamCount::Uncountable("a page started inside a page" + At(in));
      inPage = true;
    } else if (type == kEndPage) {
      if (!inPage) return StreamCount::Uncountable("a page ended that never started" + At(in));
      inPage = false;
    }
    in.Consume(kRecordHeader);
    long named = 1;
    if (!SkipItems(in, second, &named))
      return StreamCount::Uncountable("a record's items cut short or too long" + At(in));
    if (type == kStartPage) copies = named;
    if (type == kEndPage && !tally.Page(copies))
      return StreamCount::Uncountable("pages or copies past the bounds");
  }
  if (in.Failed()) return StreamCount::Uncountable("the stream could not be read");
  // A page whose end never came may or may not come out of the printer.
  if (inPage) return StreamCount::Uncountable("the stream ends inside a page");
  return tally.Result(true);
}
