#include "PageCounter.h"

#include <cups/raster.h>
#include <qpdf/QPDF.hh>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Enough of the start of a document to know its format, PJL wrapping
// included.
const size_t kSniffBytes = 65536;
// A raster line longer than this is taken for a damaged header rather than
// allocated.
const unsigned kMaxLineBytes = 64u << 20;

std::string ReadAt(int fd, off_t offset, size_t length) {
  std::string bytes(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fd, &bytes[got], length - got, offset + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

long CountPdf(int fd) {
  const int copy = dup(fd);
  if (copy < 0) return -1;
  lseek(copy, 0, SEEK_SET);
  std::unique_ptr<FILE, FileCloser> file(fdopen(copy, "rb"));
  if (file == nullptr) {
    close(copy);
    return -1;
  }
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile("document", file.get(), false);
    return static_cast<long>(pdf.getAllPages().size());
  } catch (const std::exception&) {
    // A damaged or encrypted PDF: the caller falls back to the job's
    // attributes.
    return -1;
  }
}

struct RasterCloser {
  void operator()(cups_raster_t* raster) const { cupsRasterClose(raster); }
};

// Every page of a PWG or CUPS raster stream is a header and its lines; the
// lines must be read through to reach the next header.
long CountRaster(int fd, PageCounter::Format& format) {
  lseek(fd, 0, SEEK_SET);
  std::unique_ptr<cups_raster_t, RasterCloser> raster(cupsRasterOpen(fd, CUPS_RASTER_READ));
  if (raster == nullptr) return -1;
  long pages = 0;
  cups_page_header2_t header;
  std::vector<unsigned char> line;
  while (cupsRasterReadHeader2(raster.get(), &header)) {
    if (pages == 0)
      format = strcmp(header.MediaClass, "PwgRaster") == 0 ? PageCounter::Format::kPwgRaster
                                                           : PageCounter::Format::kCupsRaster;
    if (header.cupsBytesPerLine == 0 || header.cupsBytesPerLine > kMaxLineBytes) return -1;
    line.resize(header.cupsBytesPerLine);
    for (unsigned y = 0; y < header.cupsHeight; ++y)
      if (cupsRasterReadPixels(raster.get(), line.data(), header.cupsBytesPerLine) == 0) return -1;
    ++pages;
  }
  return pages > 0 ? pages : -1;
}

// Apple raster: "UNIRAST", a NUL, then the page count as a 32-bit big-endian
// number (0 when the writer did not know it).
long CountAppleRaster(const std::string& start) {
  if (start.size() < 12) return -1;
  const unsigned char* count = reinterpret_cast<const unsigned char*>(start.data()) + 8;
  const unsigned long pages = (static_cast<unsigned long>(count[0]) << 24) |
                              (static_cast<unsigned long>(count[1]) << 16) |
                              (static_cast<unsigned long>(count[2]) << 8) | count[3];
  return pages > 0 ? static_cast<long>(pages) : -1;
}

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  return text.size() >= at && text.compare(at, strlen(prefix), prefix) == 0;
}

// PostScript's DSC: one "%%Page:" comment opens each page; "%%Pages:" in the
// header or trailer gives the number. Comments inside an embedded document
// (%%BeginDocument ... %%EndDocument) belong to that document, not to this
// one. The page comments are counted; the "%%Pages:" number is the fallback.
long CountPostScript(int fd, off_t start) {
  lseek(fd, start, SEEK_SET);
  const int copy = dup(fd);
  if (copy < 0) return -1;
  std::unique_ptr<FILE, FileCloser> file(fdopen(copy, "rb"));
  if (file == nullptr) {
    close(copy);
    return -1;
  }
  long pageComments = 0;
  long pagesComment = -1;
  int embedded = 0;
  std::string line;
  int c;
  bool eof = false;
  while (!eof) {
    line.clear();
    // DSC lines end in LF, CR or CR LF; only their first bytes matter.
    while ((c = getc(file.get())) != EOF && c != '\n' && c != '\r')
      if (line.size() < 256) line.push_back(static_cast<char>(c));
    eof = c == EOF;
    if (line.size() < 2 || line[0] != '%' || line[1] != '%') continue;
    if (StartsWith(line, 0, "%%BeginDocument")) {
      ++embedded;
    } else if (StartsWith(line, 0, "%%EndDocument")) {
      if (embedded > 0) --embedded;
    } else if (embedded == 0 && StartsWith(line, 0, "%%Page:")) {
      ++pageComments;
    } else if (embedded == 0 && StartsWith(line, 0, "%%Pages:")) {
      char* end = nullptr;
      const char* value = line.c_str() + 8;
      const long number = strtol(value, &end, 10);
      if (end != value && number >= 0) pagesComment = number;
    }
  }
  if (pageComments > 0) return pageComments;
  return pagesComment > 0 ? pagesComment : -1;
}

}  // namespace

PageCounter::Result PageCounter::Count(int fd) {
  Result result;
  const std::string start = ReadAt(fd, 0, kSniffBytes);
  if (StartsWith(start, 0, "%PDF-")) {
    result.format = Format::kPdf;
    result.pages = CountPdf(fd);
  } else if (StartsWith(start, 0, "UNIRAST") && start.size() > 7 && start[7] == '\0') {
    result.format = Format::kAppleRaster;
    result.pages = CountAppleRaster(start);
  } else if (StartsWith(start, 0, "RaS") || StartsWith(start, 1, "SaR")) {
    result.format = Format::kCupsRaster;
    result.pages = CountRaster(fd, result.format);
  } else {
    // PostScript, possibly behind a PJL job header that ends where the
    // PostScript begins.
    size_t at = std::string::npos;
    if (StartsWith(start, 0, "%!")) {
      at = 0;
    } else if (StartsWith(start, 0, "\x1b%-12345X")) {
      const size_t found = start.find("\n%!");
      if (found != std::string::npos) at = found + 1;
    }
    if (at != std::string::npos) {
      result.format = Format::kPostScript;
      result.pages = CountPostScript(fd, static_cast<off_t>(at));
    }
  }
  return result;
}

const char* PageCounter::Name(Format format) {
  switch (format) {
    case Format::kPdf:
      return "PDF";
    case Format::kPostScript:
      return "PostScript";
    case Format::kPwgRaster:
      return "PWG raster";
    case Format::kCupsRaster:
      return "CUPS raster";
    case Format::kAppleRaster:
      return "Apple raster";
    case Format::kUnknown:
      break;
  }
  return "unknown";
}
