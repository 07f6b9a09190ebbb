// The PostScript counter over any bytes: a count or a reason, never both,
// and every count within the bounds.
#include <cstdlib>

#include "count/ByteSource.h"
#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = CountPostScript(in);
  if ((count.pages < 0) != !count.why.empty()) abort();
  if (count.pages < -1) abort();
  if (count.copies < 1 || count.copies > kMaxCopies) abort();
  // Pages, or impressions when the copies changed page by page.
  if (count.pages > kMaxPages * kMaxCopies) abort();
  if (count.copies > 1 && count.pages > kMaxPages) abort();
  if (count.copiesFromComments && !count.copiesInStream) abort();
  return 0;
}
