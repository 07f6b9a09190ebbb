#include "RasterLines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_RASTER_SSE2 1
#endif

namespace {

// Pixels one run code covers at most.
constexpr uint32_t kMaxRunUnits = 128;

#ifdef KV_RASTER_SSE2

// Repeats of 8-bit RGB pixels (a code and 3 bytes) or of 8-bit grey ones (a
// code and 1 byte), the runs of text and graphics pages, are taken 16 bytes
// at a time when every code in them is a repeat: 4 or 8 repeats, their
// pixels summed at once. Their places do not depend on their codes, so the
// only test is that the repeats fit the line; where one is a literal, or they
// would go past the line's end, the walk goes one run at a time.
// `at` has 16 bytes readable; returns the bytes taken (0 or 16).
inline size_t RepeatsAtOnce(const uint8_t* at, uint32_t unitBytes, uint32_t& left) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i codes;
  uint32_t runs;
  if (unitBytes == 3) {
    if ((_mm_movemask_epi8(bytes) & 0x1111) != 0) return 0;
    codes = _mm_and_si128(bytes, _mm_set1_epi32(0xff));
    runs = 4;
  } else {
    if ((_mm_movemask_epi8(bytes) & 0x5555) != 0) return 0;
    codes = _mm_and_si128(bytes, _mm_set1_epi16(0xff));
    runs = 8;
  }
  const __m128i sums = _mm_sad_epu8(codes, _mm_setzero_si128());
  const uint32_t count = static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
                         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums))) +
                         runs;
  if (count > left) return 0;
  left -= count;
  return 16;
}

#endif

}  // namespace

const char* SkipPackedLines(ByteSource& in, uint64_t lines, uint32_t unitsPerLine,
                            uint32_t unitBytes) {
  if (unitBytes == 0 || unitBytes > kMaxRasterUnitBytes || unitsPerLine == 0)
    return "raster pixel size out of range";
  // The loop walks raw pointers over the source's window, kept at least one
  // whole run ahead of the walk (or at the stream's end), so each run costs
  // one bound test: this pass runs at the speed of reading the stream.
  const size_t maxRun = 1 + static_cast<size_t>(kMaxRunUnits) * unitBytes;
  const uint8_t* p = in.Data();
  const uint8_t* end = p + in.Available();
  bool more = in.Remaining() > in.Available();
  auto refill = [&]() {
    in.Consume(static_cast<size_t>(p - in.Data()));
    in.Fill(ByteSource::kWindow);
    p = in.Data();
    end = p + in.Available();
    more = in.Remaining() > in.Available();
  };
  const char* const cut = "raster page cut short";
#ifdef KV_RASTER_SSE2
  const bool atOnce = unitBytes == 3 || unitBytes == 1;
#endif
  while (lines > 0) {
    if (more && static_cast<size_t>(end - p) < maxRun) refill();
    if (p == end) {
      in.Consume(static_cast<size_t>(p - in.Data()));
      return cut;
    }
    const uint64_t repeat = static_cast<uint64_t>(*p++) + 1;
    if (repeat > lines) return "raster line repeated past its page's end";
    lines -= repeat;
    uint32_t left = unitsPerLine;
    while (left > 0) {
      // Away from the window's end a whole run lies ahead, and the run needs
      // no test of its own against the end.
      const bool near = static_cast<size_t>(end - p) < maxRun;
      if (near) {
        if (more) refill();
        if (p == end) {
          in.Consume(static_cast<size_t>(p - in.Data()));
          return cut;
        }
      }
#ifdef KV_RASTER_SSE2
      else if (atOnce) {
        const size_t taken = RepeatsAtOnce(p, unitBytes, left);
        if (taken != 0) {
          p += taken;
          continue;
        }
      }
#endif
      const uint8_t code = *p++;
      uint32_t count;
      size_t size;
      if (code < 128) {
        // A repeat: where the next code is does not wait for this one's
        // value, and a predicted branch lets the processor load it ahead.
        count = code + 1u;
        size = unitBytes;
      } else {
        // A blank rest of line: Apple raster's writers end lines so; CUPS
        // and PWG writers are not known to, and a line ended this way still
        // ends where it must.
        if (code == 128) break;
        count = 257u - code;
        size = static_cast<size_t>(count) * unitBytes;
      }
      if (count > left) return "raster run past its line's end";
      if (near && static_cast<size_t>(end - p) < size) {
        in.Consume(static_cast<size_t>(end - in.Data()));
        return cut;
      }
      p += size;
      left -= count;
    }
  }
  in.Consume(static_cast<size_t>(p - in.Data()));
  return nullptr;
}
