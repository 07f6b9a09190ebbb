#include "Documents.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace documents {

void MakePdf(const std::string& path, int pages) {
  QPDF pdf;
  pdf.emptyPDF();
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle contents = QPDFObjectHandle::newStream(
        &pdf, "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET\n");
    QPDFObjectHandle page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font "
        "/Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
    page.replaceKey("/Contents", contents);
    pdf.addPage(pdf.makeIndirectObject(page), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
}

void MakePostScript(const std::string& path, int pages) {
  std::ofstream out(path, std::ios::binary);
  out << "%!PS-Adobe-3.0\n%%Creator: kolvane tests\n%%Pages: (atend)\n%%EndComments\n"
      << "%%BeginProlog\n/F { /Helvetica findfont 24 scalefont setfont } def\n%%EndProlog\n";
  for (int i = 1; i <= pages; ++i) {
    out << "%%Page: " << i << " " << i << "\nF 72 700 moveto (Page " << i << ") show showpage\n";
    if (i == 1) {
      // An embedded document's own page comments are not this document's.
      out << "%%BeginDocument: inner.eps\n%!PS-Adobe-3.0 EPSF-3.0\n%%Pages: 1\n%%Page: 1 1\n"
          << "%%EndDocument\n";
    }
  }
  out << "%%Trailer\n%%Pages: " << pages << "\n%%EOF\n";
}

namespace {

void WritePages(const std::string& path, int pages, cups_mode_t mode, bool pwg) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  cups_raster_t* raster = cupsRasterOpen(fd, mode);
  if (raster == nullptr) throw std::runtime_error("cupsRasterOpen");
  cups_page_header2_t header;
  if (!cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "black_1", 72, 72,
                               "one-sided", nullptr))
    throw std::runtime_error("cupsRasterInitPWGHeader");
  if (!pwg) header.MediaClass[0] = '\0';  // no "PwgRaster" class: CUPS raster
  header.cupsInteger[0] = static_cast<unsigned>(pages);  // TotalPageCount
  std::vector<unsigned char> line(header.cupsBytesPerLine, 0);
  for (int page = 0; page < pages; ++page) {
    if (!cupsRasterWriteHeader2(raster, &header)) throw std::runtime_error("header");
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      line[0] = static_cast<unsigned char>(y + page);  // something to compress
      cupsRasterWritePixels(raster, line.data(), header.cupsBytesPerLine);
    }
  }
  cupsRasterClose(raster);
  close(fd);
}

}  // namespace

void MakeRaster(const std::string& path, int pages, bool pwg) {
  WritePages(path, pages, pwg ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE_COMPRESSED, pwg);
}

void MakeAppleRaster(const std::string& path, int pages) {
  WritePages(path, pages, CUPS_RASTER_WRITE_APPLE, true);
}

void MakeRasterOf(const std::string& path, RasterKind kind, const char* type, int dpi, int pages,
                  unsigned seed) {
  cups_mode_t mode = CUPS_RASTER_WRITE;
  if (kind == RasterKind::kCupsCompressed) mode = CUPS_RASTER_WRITE_COMPRESSED;
  if (kind == RasterKind::kPwg) mode = CUPS_RASTER_WRITE_PWG;
  if (kind == RasterKind::kApple) mode = CUPS_RASTER_WRITE_APPLE;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  cups_raster_t* raster = cupsRasterOpen(fd, mode);
  if (raster == nullptr) throw std::runtime_error("cupsRasterOpen");
  cups_page_header2_t header;
  if (!cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), type, dpi, dpi,
                               "one-sided", nullptr))
    throw std::runtime_error(std::string("cupsRasterInitPWGHeader ") + type);
  if (kind == RasterKind::kCupsRaw || kind == RasterKind::kCupsCompressed)
    header.MediaClass[0] = '\0';
  std::vector<unsigned char> line(header.cupsBytesPerLine, 0xff);
  unsigned state = seed * 2654435761u + 1;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int page = 0; page < pages; ++page) {
    if (!cupsRasterWriteHeader2(raster, &header)) throw std::runtime_error("header");
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      // Most lines change: a stretch of noise and a stretch of one value, at
      // places that move; the others repeat the line before.
      if (next() % 4 != 0) {
        const size_t size = line.size();
        const size_t start = next() % size, length = next() % (size - start + 1);
        for (size_t i = start; i < start + length; ++i)
          line[i] = static_cast<unsigned char>(next());
        const size_t flat = next() % size;
        memset(line.data() + flat, static_cast<int>(next() & 0xff), (size - flat) / 2);
      }
      if (cupsRasterWritePixels(raster, line.data(), header.cupsBytesPerLine) == 0)
        throw std::runtime_error("pixels");
    }
  }
  cupsRasterClose(raster);
  close(fd);
}

}  // namespace documents
