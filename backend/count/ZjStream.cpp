// ZjStream, the host-based stream of foo2zjs and foo2hp (HP LaserJet
// 1000/1018/1020/P1102/P2035, Color LaserJet 1600/2600n/CP1215, Minolta
// magicolor 2200/2300/2430 DL): the signature "JZJZ", then chunks, each
// opening with a 16-byte big-endian header:
//
//   size (4, the whole chunk with its header) | type (4) | item count (4) |
//   item bytes (2, 0 in older streams) | "ZZ"
//
// then its items (each: size (4) | id (2) | type (1) | pad (1) | value (4))
// and its data. A page is a start-page chunk ... end-page chunk; the raster
// in between (JBIG header, data, end, planes) is skipped by its size without
// being read. The start-page chunk's items carry the copies the printer makes
// of that page.
#include <cstring>
#include <string>

#include "Languages.h"

namespace {

// A chunk's header, and the least chunk there is.
constexpr size_t kChunkHeader = 16;
// The largest chunk followed: a JBIG data chunk of a whole 1200x600 dpi page
// of noise is a few MiB; more is a damaged or crafted size.
constexpr uint32_t kMaxChunkBytes = 64u << 20;
// Items of one start-page chunk that are read (drivers write about 20).
constexpr uint32_t kMaxItems = 256;
// An item is at least its own 12-byte header and value.
constexpr uint32_t kItemBytes = 12;

constexpr uint32_t kStartPage = 2;
constexpr uint32_t kEndPage = 3;
// The item holding the printer's copies of the page.
constexpr uint16_t kItemCopies = 4;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string At(const ByteSource& in) { return " at byte " + std::to_string(in.Offset()); }

// The copies named in a start-page chunk's items (1 when none is), or -1
// when the items overrun the chunk. `in` is at the first item.
long PageCopies(ByteSource& in, uint32_t items, uint32_t body) {
  if (items > kMaxItems || static_cast<uint64_t>(items) * kItemBytes > body) return -1;
  long copies = 1;
  uint32_t used = 0;
  for (uint32_t i = 0; i < items; ++i) {
    if (in.Fill(kItemBytes) < kItemBytes) return -1;
    const uint8_t* item = in.Data();
    const uint32_t size = Be32(item);
    if (size < kItemBytes || size > body - used) return -1;
    const uint16_t id = static_cast<uint16_t>(item[4] << 8 | item[5]);
    if (id == kItemCopies) {
      const uint32_t value = Be32(item + 8);
      copies = value > static_cast<uint32_t>(kMaxCopies) ? kMaxCopies + 1 : value;
    }
    if (!in.Skip(size)) return -1;
    used += size;
  }
  return copies;
}

}  // namespace

StreamCount CountZjStream(ByteSource& in) {
  if (in.Fill(4) < 4 || memcmp(in.Data(), "JZJZ", 4) != 0)
    return StreamCount::Uncountable("no ZjStream signature");
  in.Consume(4);
  CopyTally tally;
  bool inPage = false;
  long copies = 1;
  for (;;) {
    const size_t got = in.Fill(kChunkHeader);
    // The job's end: the data's, or the PJL that closes the job.
    if (got == 0 || in.Data()[0] == 0x1b) break;
    if (got < kChunkHeader) return StreamCount::Uncountable("a chunk header cut short" + At(in));
    const uint8_t* header = in.Data();
    const uint32_t size = Be32(header);
    const uint32_t type = Be32(header + 4);
    const uint32_t items = Be32(header + 8);
    if (header[14] != 'Z' || header[15] != 'Z')
      return StreamCount::Uncountable("a chunk without its ZZ signature" + At(in));
    if (size < kChunkHeader || size > kMaxChunkBytes)
      return StreamCount::Uncountable("a chunk of " + std::to_string(size) + " bytes" + At(in));
    if (size > in.Remaining())
      return StreamCount::Uncountable("a chunk past the stream's end" + At(in));
    if (type == kStartPage) {
      if (inPage) return StreamCount::Uncountable("a page started inside a page" + At(in));
      const uint64_t next = in.Offset() + size;
      in.Consume(kChunkHeader);
      copies = PageCopies(in, items, size - kChunkHeader);
      if (copies < 0)
        return StreamCount::Uncountable("a page's items overrun their chunk" + At(in));
      if (!in.Skip(next - in.Offset()))
        return StreamCount::Uncountable("a chunk past the stream's end" + At(in));
      inPage = true;
      continue;
    }
    if (type == kEndPage) {
      if (!inPage) return StreamCount::Uncountable("a page ended that never started" + At(in));
      inPage = false;
      if (!tally.Page(copies)) return StreamCount::Uncountable("pages or copies past the bounds");
    }
    if (!in.Skip(size)) return StreamCount::Uncountable("a chunk past the stream's end" + At(in));
  }
  if (in.Failed()) return StreamCount::Uncountable("the stream could not be read");
  // A page whose end never came may or may not come out of the printer.
  if (inPage) return StreamCount::Uncountable("the stream ends inside a page");
  return tally.Result(true);
}
