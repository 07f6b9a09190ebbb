// The Epson counter over any bytes in memory: it must return, within its
// bounds, without reading outside the input; a count is a page number in
// range or -1 with a reason.
#include <cstdlib>

#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = CountEpson(in);
  if (count.pages < -1 || count.pages > kMaxPages) abort();
  if (count.pages == -1 && count.why.empty()) abort();
  if (count.copies != 1 || count.copiesInStream) abort();
  // Every page ends at a byte of its own (a form feed or a frame): more
  // pages than bytes means one was counted from nothing.
  if (count.pages > static_cast<long>(size)) abort();
  return 0;
}
