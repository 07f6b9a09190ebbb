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

}  // namespace documents
