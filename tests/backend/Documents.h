#pragma once

#include <string>

// Documents of a known number of pages in each format the backend counts,
// made with the formats' own libraries, written to `path`.
namespace documents {

void MakePdf(const std::string& path, int pages);
void MakePostScript(const std::string& path, int pages);
// PWG raster (MediaClass "PwgRaster") or CUPS raster, 72 dpi Letter, 1 bit.
void MakeRaster(const std::string& path, int pages, bool pwg);
// Apple raster: its file header carries the page count.
void MakeAppleRaster(const std::string& path, int pages);

// How libcups writes a raster stream: CUPS raster version 3 (uncompressed) or
// 2 (compressed), PWG raster, Apple raster.
enum class RasterKind { kCupsRaw, kCupsCompressed, kPwg, kApple };
// `pages` pages of Letter at `dpi` in the PWG colour type `type` ("black_1",
// "sgray_8", "srgb_8", "srgb_16", "cmyk_8", ...), through libcups. The pixels
// mix repeated and literal runs and lines repeated a few times, so that every
// compression code occurs; `seed` varies them.
void MakeRasterOf(const std::string& path, RasterKind kind, const char* type, int dpi, int pages,
                  unsigned seed);

}  // namespace documents
