#pragma once

// What the fuzzers of the host-based languages (ZjStream, SPL2, XQX, DDST)
// hold every count to: these languages state the copies the printer makes
// in the stream, so a count is either pages within the bounds with those
// copies, or -1 with a reason, and the counter never reads past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "count/Languages.h"

// Runs `counter` over `data` and aborts where a rule above is broken.
inline int FuzzHostCount(StreamCount (*counter)(ByteSource&), const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  const StreamCount count = counter(in);
  if (count.pages < 0) {
    if (count.pages != -1 || count.why.empty()) abort();
    return 0;
  }
  if (count.copies < 1 || count.copies > kMaxCopies) abort();
  if (count.pages > kMaxPages * kMaxCopies || !count.copiesInStream) abort();
  if (in.Offset() > size) abort();
  return 0;
}
