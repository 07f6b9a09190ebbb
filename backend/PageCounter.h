#pragma once

// Counts the pages a printer will print from a document, with the library
// made for its format: PDF through libqpdf, PWG and CUPS raster through the
// libcups raster API, Apple raster from its file header, PostScript from its
// DSC page comments. Holds no state; any thread.
class PageCounter {
 public:
  enum class Format { kUnknown, kPdf, kPostScript, kPwgRaster, kCupsRaster, kAppleRaster };

  struct Result {
    Format format = Format::kUnknown;
    long pages = -1;  // -1: the document does not tell
  };

  // Reads the document from `fd` (from its start, whatever its offset; the
  // offset is left anywhere). A document of no known format, or one the
  // format's reader rejects, gives pages -1. Never throws.
  static Result Count(int fd);

  // The format's name for log lines: "PDF", "PostScript", ...
  static const char* Name(Format format);
};
