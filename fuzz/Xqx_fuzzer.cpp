// The XQX counter (foo2xqx) over any bytes: it must end, never read
// outside them, and give either a count within the bounds or -1 with a
// reason.
#include <cstdlib>

#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = CountXqx(in);
  if (count.pages < 0) {
    if (count.pages != -1 || count.why.empty()) abort();
    return 0;
  }
  if (count.copies < 1 || count.copies > kMaxCopies) abort();
  if (count.pages > kMaxPages * kMaxCopies || !count.copiesInStream) abort();
  if (in.Offset() > size) abort();
  return 0;
}
