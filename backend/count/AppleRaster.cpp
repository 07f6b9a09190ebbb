#include "Languages.h"

// Apple raster: "UNIRAST", a NUL, then the page count as a 32-bit big-endian
// number (0 when the writer did not know it).
StreamCount CountAppleRaster(ByteSource& in) {
  if (in.Fill(12) < 12) return StreamCount::Uncountable("Apple raster header cut short");
  const uint8_t* count = in.Data() + 8;
  const unsigned long pages = (static_cast<unsigned long>(count[0]) << 24) |
                              (static_cast<unsigned long>(count[1]) << 16) |
                              (static_cast<unsigned long>(count[2]) << 8) | count[3];
  if (pages == 0) return StreamCount::Uncountable("Apple raster of unknown length");
  StreamCount result;
  result.pages = static_cast<long>(pages);
  return result;
}
