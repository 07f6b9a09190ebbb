// The PDF counter over any bytes, written to a file in memory as the spooled
// job would be: qpdf's repairs and the page-tree walk end in a count or a
// reason, within the bounds. Run with a -max_len of a few KiB: qpdf's
// recovery reads the whole input, and small inputs find its paths fastest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("document.pdf", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const StreamCount count = CountPdf(fd, 0);
  if ((count.pages < 0) != !count.why.empty()) abort();
  if (count.pages < -1 || count.pages > kMaxPages) abort();
  if (count.copies < 1 || count.copies > kMaxCopies) abort();
  return 0;
}
