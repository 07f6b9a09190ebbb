// The PWG and CUPS raster counter over any bytes, from memory and from a
// file (whose reader refills its window), which must agree. A count is
// either pages with no reason, or -1 with one; each page takes at least a
// version 1 header's 420 bytes, so no count may pass what the input holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("raster", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  ByteSource memory(data, size);
  const StreamCount fromMemory = CountRaster(memory);
  ByteSource file(fd, 0);
  const StreamCount fromFile = CountRaster(file);

  if (fromMemory.pages != fromFile.pages || fromMemory.why != fromFile.why) abort();
  if (fromMemory.pages == 0 || fromMemory.pages < -1) abort();
  if ((fromMemory.pages == -1) == fromMemory.why.empty()) abort();
  if (fromMemory.pages > static_cast<long>(size / 420)) abort();
  if (fromMemory.copies != 1 || fromMemory.copiesInStream) abort();
  return 0;
}
