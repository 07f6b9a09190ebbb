// The ZjStream counter (foo2zjs, foo2hp) over any bytes: it must end, never read
// outside them, and give either a count within the bounds or -1 with a
// reason.
#include "CountFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHostCount(CountZjStream, data, size);
}
