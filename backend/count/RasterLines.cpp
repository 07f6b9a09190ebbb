#include "RasterLines.h"

namespace {

// Pixels one run code covers at most.
constexpr uint32_t kMaxRunUnits = 128;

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
