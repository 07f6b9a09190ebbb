// The PCL XL counter over any bytes after the stream header's binding: it
// must end without a sanitizer report, give a reason whenever it gives up,
// and never count more than the bytes could hold (every page needs its
// EndPage byte) nor copies outside the bounds.
#include <cstdint>
#include <cstdlib>

#include "count/ByteSource.h"
#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = CountPclXl(in);
  if (count.pages < 0) {
    if (count.pages != -1 || count.why.empty()) abort();
    return 0;
  }
  if (count.copies < 1 || count.copies > kMaxCopies) abort();
  if (count.pages > static_cast<long>(size) * kMaxCopies) abort();
  if (count.copies > 1 && !count.copiesInStream) abort();
  return 0;
}
