#include <qpdf/QPDF.hh>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "Languages.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

StreamCount CountPdf(int fd, uint64_t offset) {
  const int copy = dup(fd);
  if (copy < 0) return StreamCount::Uncountable("dup failed");
  lseek(copy, static_cast<off_t>(offset), SEEK_SET);
  std::unique_ptr<FILE, FileCloser> file(fdopen(copy, "rb"));
  if (file == nullptr) {
    close(copy);
    return StreamCount::Uncountable("fdopen failed");
  }
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile("document", file.get(), false);
    StreamCount count;
    count.pages = static_cast<long>(pdf.getAllPages().size());
    return count;
  } catch (const std::exception& e) {
    return StreamCount::Uncountable(std::string("PDF: ") + e.what());
  }
}
