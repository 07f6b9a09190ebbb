// ESC/P2's run-length walk over any bytes: the vector walk and the one run
// at a time must agree on where a block ends and what it expanded to, and
// neither may stop past the data nor read outside it. The first four bytes
// give the block's expansion, the rest are the runs.
#include <cstdlib>
#include <cstring>

#include "count/RunLength.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t expanded = 0;
  memcpy(&expanded, data, 4);
  data += 4;
  size -= 4;
  uint64_t one = 0;
  const size_t end = WalkRunsOneByOne(data, size, 0, one, expanded);
  if (end > size) abort();
  if (one < expanded && end + 2 <= size && (data[end] >= 128 || end + data[end] + 2u <= size))
    abort();  // stopped early with a whole run still before it
  if (RunsVectorAvailable()) {
    uint64_t vector = 0;
    if (WalkRunsVector(data, size, 0, vector, expanded) != end || vector != one) abort();
  }
  return 0;
}
