#include <cstring>

#include "Languages.h"
#include "RasterLines.h"

namespace {

// "UNIRAST", a NUL, then the number of pages as a 32-bit big-endian number.
constexpr size_t kFileHeaderBytes = 12;
// Each page: bits per pixel, colour space, duplex and quality (a byte each),
// 8 reserved bytes, width, height and resolution (32-bit big-endian), 8
// reserved bytes; then the page's compressed lines.
constexpr size_t kPageHeaderBytes = 32;
constexpr size_t kBitsPerPixelAt = 0;
constexpr size_t kWidthAt = 12;
constexpr size_t kHeightAt = 16;

// Bounds on a page's geometry, as for CUPS raster: 2^18 pixels is 109 inches
// at 2400 dpi, 2^21 lines 88 metres at 600 dpi.
constexpr uint32_t kMaxWidth = 1u << 18;
constexpr uint32_t kMaxHeight = 1u << 21;
// Four colours of 16 bits.
constexpr uint32_t kMaxBitsPerPixel = 64;

uint32_t BigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

const uint8_t kUel[] = {0x1b, '%', '-', '1', '2', '3', '4', '5', 'X'};

}  // namespace

// Apple raster: every page header is read and every page's lines walked by
// their compression codes, pixels counted, so that each line and each page
// ends where its header says. The file header's page count is a hint only:
// Ghostscript and libcups write 0 there when they stream, and a count that
// disagrees with the pages actually present is not what the printer prints.
// The printer prints the pages the stream holds, so the walk decides: more
// pages than announced are all counted, and fewer (a stream ending cleanly
// between pages) are what was sent.
StreamCount CountAppleRaster(ByteSource& in) {
  if (in.Fill(kFileHeaderBytes) < kFileHeaderBytes)
    return StreamCount::Uncountable("Apple raster header cut short");
  if (memcmp(in.Data(), "UNIRAST", 8) != 0)
    return StreamCount::Uncountable("Apple raster without its UNIRAST mark");
  in.Consume(kFileHeaderBytes);
  long pages = 0;
  for (;;) {
    const size_t got = in.Fill(kPageHeaderBytes);
    if (got == 0) break;
    if (got >= sizeof kUel && memcmp(in.Data(), kUel, sizeof kUel) == 0) break;
    if (got < kPageHeaderBytes)
      return StreamCount::Uncountable("Apple raster page header cut short");
    const uint8_t* header = in.Data();
    const uint32_t bitsPerPixel = header[kBitsPerPixelAt];
    const uint32_t width = BigEndian32(header + kWidthAt);
    const uint32_t height = BigEndian32(header + kHeightAt);
    // Whole bytes per pixel, or 1, 2 or 4 bits packed into bytes (libcups
    // writes its page's bits per pixel as they are, 1 for a black page).
    const bool packed = bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4;
    if (!packed && (bitsPerPixel == 0 || bitsPerPixel % 8 != 0 || bitsPerPixel > kMaxBitsPerPixel))
      return StreamCount::Uncountable("Apple raster bits per pixel out of range");
    if (width == 0 || width > kMaxWidth)
      return StreamCount::Uncountable("Apple raster page width out of range");
    if (height == 0 || height > kMaxHeight)
      return StreamCount::Uncountable("Apple raster page height out of range");
    in.Consume(kPageHeaderBytes);
    const uint32_t unitBytes = packed ? 1 : bitsPerPixel / 8;
    const uint32_t units = packed ? (width * bitsPerPixel + 7) / 8 : width;
    if (const char* why = SkipPackedLines(in, height, units, unitBytes))
      return StreamCount::Uncountable(std::string("Apple raster: ") + why);
    if (++pages > kMaxPages) return StreamCount::Uncountable("Apple raster past the page bound");
  }
  if (in.Failed()) return StreamCount::Uncountable("Apple raster not readable");
  if (pages == 0) return StreamCount::Uncountable("Apple raster without pages");
  StreamCount count;
  count.pages = pages;
  return count;
}
