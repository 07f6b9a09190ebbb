// The Apple raster counter over any bytes, from memory and from a file
// (whose reader refills its window), which must agree. A count is either
// pages with no reason, or -1 with one; each page takes at least its 32-byte
// header and 2 bytes of lines, so no count may pass what the input holds,
// whatever the file header announces.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("urf", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  ByteSource memory(data, size);
  const StreamCount fromMemory = CountAppleRaster(memory);
  ByteSource file(fd, 0);
  const StreamCount fromFile = CountAppleRaster(file);

  if (fromMemory.pages != fromFile.pages || fromMemory.why != fromFile.why) abort();
  if (fromMemory.pages == 0 || fromMemory.pages < -1) abort();
  if ((fromMemory.pages == -1) == fromMemory.why.empty()) abort();
  if (size >= 12 && fromMemory.pages > static_cast<long>((size - 12) / 34)) abort();
  if (fromMemory.copies != 1 || fromMemory.copiesInStream) abort();
  return 0;
}
