// The PCL counter over any bytes: it must end, stay inside the bytes, and
// give either a count within the bounds or the reason it has none. The same
// bytes count the same a second time (the counter keeps no state).
#include <cstdint>
#include <cstdlib>

#include "count/ByteSource.h"
#include "count/Languages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = CountPcl(in);
  if (count.pages < 0) {
    if (count.pages != -1 || count.why.empty()) abort();
  } else {
    if (!count.why.empty()) abort();
    if (count.copies < 1 || count.copies > kMaxCopies) abort();
    if (count.pages > kMaxPages * kMaxCopies) abort();
    if (count.copies > 1 && count.pages > kMaxPages) abort();
  }
  ByteSource again(data, size);
  const StreamCount second = CountPcl(again);
  if (second.pages != count.pages || second.copies != count.copies ||
      second.copiesInStream != count.copiesInStream || second.why != count.why)
    abort();
  return 0;
}
