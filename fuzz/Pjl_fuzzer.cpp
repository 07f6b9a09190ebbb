// The PJL header's reader over any bytes: it stops inside them, keeps its
// copies within the bounds, and a header it trusts names what it read.
#include <cstdlib>

#include "count/ByteSource.h"
#include "count/Pjl.h"
#include "count/StreamCount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const PjlHeader header = ReadPjl(in);
  if (in.Offset() > size) abort();
  if (header.copies < 0 || header.copies > kMaxCopies) abort();
  if (header.qty < 0 || header.qty > kMaxCopies) abort();
  if (!header.present && (header.copies != 0 || header.qty != 0 || !header.language.empty()))
    abort();
  if (header.language.size() > kMaxPjlLine) abort();
  const long copies = PjlCopies(header, 0);
  if (copies < 1 || copies > kMaxCopies * kMaxCopies) abort();
  return 0;
}
