#include <cstring>

#include "Languages.h"
#include "RasterLines.h"

namespace {

// A version 1 page header ends with cupsRowStep (bytes 0-419); versions 2 and
// 3, and PWG raster, add the fields up to cupsPageSizeName (0-1795).
constexpr size_t kV1HeaderBytes = 420;
constexpr size_t kHeaderBytes = 1796;

// Bounds on a page's geometry. A width of 2^18 pixels is 109 inches at
// 2400 dpi, a height of 2^21 lines 88 metres at 600 dpi: no office page comes
// near either, and a header past them is damaged or crafted.
constexpr uint32_t kMaxWidth = 1u << 18;
constexpr uint32_t kMaxHeight = 1u << 21;
// 15 colours of 16 bits.
constexpr uint32_t kMaxBitsPerPixel = 240;
constexpr uint32_t kMaxColors = 15;

// Where the fields counting needs sit in a page header.
constexpr size_t kWidthAt = 372;
constexpr size_t kHeightAt = 376;
constexpr size_t kBitsPerColorAt = 384;
constexpr size_t kBitsPerPixelAt = 388;
constexpr size_t kBytesPerLineAt = 392;
constexpr size_t kColorOrderAt = 396;
constexpr size_t kNumColorsAt = 420;  // versions 2 and 3 only

constexpr uint32_t kChunky = 0, kBanded = 1, kPlanar = 2;

const uint8_t kUel[] = {0x1b, '%', '-', '1', '2', '3', '4', '5', 'X'};

// How a stream's pages are laid out, from its synchronization word.
struct Layout {
  bool bigEndian = true;
  bool compressed = false;
  size_t headerBytes = kHeaderBytes;
};

// The sync word is written in its writer's byte order: "RaS?" by a
// big-endian one, "?SaR" by a little-endian one; the headers follow suit.
bool ReadSync(const uint8_t* word, Layout* layout) {
  Layout read;
  char version;
  if (memcmp(word, "RaS", 3) == 0) {
    read.bigEndian = true;
    version = static_cast<char>(word[3]);
  } else if (memcmp(word + 1, "SaR", 3) == 0) {
    read.bigEndian = false;
    version = static_cast<char>(word[0]);
  } else {
    return false;
  }
  switch (version) {
    case 't':  // version 1: raw lines, the short header
      read.headerBytes = kV1HeaderBytes;
      break;
    case '2':  // version 2 and PWG raster: packed lines
      read.compressed = true;
      break;
    case '3':  // version 3: raw lines
      break;
    default:
      return false;
  }
  *layout = read;
  return true;
}

uint32_t Field(const uint8_t* header, size_t at, bool bigEndian) {
  const uint8_t* b = header + at;
  if (bigEndian)
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
  return static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[1]) << 8 | b[0];
}

// A page's lines as stored: how many, how many bytes each, and the size of
// the colour value its compression repeats.
struct PageShape {
  uint64_t lines = 0;
  uint32_t bytesPerLine = 0;
  uint32_t unitBytes = 0;
};

// The page header's geometry, checked field against field: a header whose
// bytes per line do not follow from its width and bits is taken as lying,
// since walking its lines would count nothing real.
const char* ReadShape(const uint8_t* header, const Layout& layout, PageShape* shape) {
  const uint32_t width = Field(header, kWidthAt, layout.bigEndian);
  const uint32_t height = Field(header, kHeightAt, layout.bigEndian);
  const uint32_t bitsPerColor = Field(header, kBitsPerColorAt, layout.bigEndian);
  const uint32_t bitsPerPixel = Field(header, kBitsPerPixelAt, layout.bigEndian);
  const uint32_t bytesPerLine = Field(header, kBytesPerLineAt, layout.bigEndian);
  const uint32_t order = Field(header, kColorOrderAt, layout.bigEndian);
  if (width == 0 || width > kMaxWidth) return "raster page width out of range";
  if (height == 0 || height > kMaxHeight) return "raster page height out of range";
  if (bitsPerColor != 1 && bitsPerColor != 2 && bitsPerColor != 4 && bitsPerColor != 8 &&
      bitsPerColor != 16)
    return "raster bits per colour out of range";
  if (bitsPerPixel == 0 || bitsPerPixel > kMaxBitsPerPixel || bitsPerPixel % bitsPerColor != 0)
    return "raster bits per pixel out of range";
  // Bytes of one colour plane of one line.
  const uint64_t planeBytes = (static_cast<uint64_t>(width) * bitsPerColor + 7) / 8;
  uint64_t planes = 1;
  shape->lines = height;
  switch (order) {
    case kChunky:
      if (bytesPerLine != (static_cast<uint64_t>(width) * bitsPerPixel + 7) / 8)
        return "raster bytes per line do not match the width";
      shape->unitBytes = (bitsPerPixel + 7) / 8;
      break;
    case kBanded:
      // Each line holds its colours one after the other.
      if (bytesPerLine % planeBytes != 0) return "raster bytes per line do not match the width";
      planes = bytesPerLine / planeBytes;
      if (planes == 0 || planes > kMaxColors) return "raster colour count out of range";
      shape->unitBytes = (bitsPerColor + 7) / 8;
      break;
    case kPlanar:
      // The whole page once per colour, one plane after the other; only
      // version 2 and 3 headers say how many colours there are.
      if (bytesPerLine != planeBytes) return "raster bytes per line do not match the width";
      if (layout.headerBytes < kHeaderBytes) return "planar raster without its colour count";
      planes = Field(header, kNumColorsAt, layout.bigEndian);
      if (planes == 0 || planes > kMaxColors) return "raster colour count out of range";
      shape->lines = static_cast<uint64_t>(height) * planes;
      shape->unitBytes = (bitsPerColor + 7) / 8;
      break;
    default:
      return "raster colour order out of range";
  }
  if (bytesPerLine % shape->unitBytes != 0) return "raster bytes per line do not match the width";
  shape->bytesPerLine = bytesPerLine;
  return nullptr;
}

}  // namespace

// Every page of a PWG or CUPS raster stream is a header and its lines; the
// lines are passed over without decoding a pixel: skipped by their size when
// stored raw (versions 1 and 3), walked by their compression codes otherwise
// (version 2 and PWG). The count is the pages walked: PWG's TotalPageCount
// field is 0 from most writers and only a hint, so it decides nothing.
//
// The documents of one job may arrive one after the other, so a new sync
// word between pages starts the next one, in its own version and byte order.
// A stream ends at its end or at a Universal Exit Language between pages.
StreamCount CountRaster(ByteSource& in) {
  if (in.Fill(4) < 4) return StreamCount::Uncountable("raster stream cut short");
  Layout layout;
  if (!ReadSync(in.Data(), &layout)) return StreamCount::Uncountable("raster sync word unknown");
  in.Consume(4);
  long pages = 0;
  for (;;) {
    const size_t got = in.Fill(kHeaderBytes);
    if (got == 0) break;
    if (got >= sizeof kUel && memcmp(in.Data(), kUel, sizeof kUel) == 0) break;
    // A page header is tried first: its first field is a free string that
    // may start as a sync word does. Read 4 bytes early, a sync word's header
    // gives fields no page has.
    PageShape shape;
    const char* why = got < layout.headerBytes ? "raster page header cut short"
                                               : ReadShape(in.Data(), layout, &shape);
    if (why != nullptr) {
      if (got >= 4 && ReadSync(in.Data(), &layout)) {
        in.Consume(4);
        continue;
      }
      return StreamCount::Uncountable(why);
    }
    in.Consume(layout.headerBytes);
    if (layout.compressed) {
      why = SkipPackedLines(in, shape.lines, shape.bytesPerLine / shape.unitBytes, shape.unitBytes);
      if (why != nullptr) return StreamCount::Uncountable(why);
    } else if (!in.Skip(shape.lines * shape.bytesPerLine)) {
      return StreamCount::Uncountable("raster page cut short");
    }
    if (++pages > kMaxPages) return StreamCount::Uncountable("raster stream past the page bound");
  }
  if (in.Failed()) return StreamCount::Uncountable("raster stream not readable");
  if (pages == 0) return StreamCount::Uncountable("raster stream without pages");
  StreamCount count;
  count.pages = pages;
  return count;
}
