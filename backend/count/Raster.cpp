#include <cups/raster.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Languages.h"

namespace {

// A raster line longer than this is taken for a damaged header rather than
// allocated.
const unsigned kMaxLineBytes = 64u << 20;

struct RasterCloser {
  void operator()(cups_raster_t* raster) const { cupsRasterClose(raster); }
};

ssize_t ReadSource(void* context, unsigned char* buffer, size_t length) {
  ByteSource& in = *static_cast<ByteSource*>(context);
  const size_t got = in.Fill(length);
  const size_t n = got < length ? got : length;
  memcpy(buffer, in.Data(), n);
  in.Consume(n);
  return static_cast<ssize_t>(n);
}

}  // namespace

// Every page of a PWG or CUPS raster stream is a header and its lines; the
// lines must be read through to reach the next header.
StreamCount CountRaster(ByteSource& in) {
  std::unique_ptr<cups_raster_t, RasterCloser> raster(
      cupsRasterOpenIO(ReadSource, &in, CUPS_RASTER_READ));
  if (raster == nullptr) return StreamCount::Uncountable("raster stream not readable");
  long pages = 0;
  cups_page_header2_t header;
  std::vector<unsigned char> line;
  while (cupsRasterReadHeader2(raster.get(), &header)) {
    if (header.cupsBytesPerLine == 0 || header.cupsBytesPerLine > kMaxLineBytes)
      return StreamCount::Uncountable("raster line length out of range");
    line.resize(header.cupsBytesPerLine);
    for (unsigned y = 0; y < header.cupsHeight; ++y)
      if (cupsRasterReadPixels(raster.get(), line.data(), header.cupsBytesPerLine) == 0)
        return StreamCount::Uncountable("raster page cut short");
    ++pages;
  }
  if (pages == 0) return StreamCount::Uncountable("raster stream without pages");
  StreamCount count;
  count.pages = pages;
  return count;
}
