#include "Pjl.h"

#include <cstring>

namespace {

const char kUel[] = "\x1b%-12345X";
const size_t kUelLength = sizeof kUel - 1;

}  // namespace

PjlHeader ReadPjl(ByteSource& in) {
  PjlHeader header;
  for (;;) {
    const int c = in.Peek();
    if (c == 0 || c == 4 || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in.Consume(1);
      continue;
    }
    if (c == 0x1b && in.Fill(kUelLength) >= kUelLength &&
        memcmp(in.Data(), kUel, kUelLength) == 0) {
      header.present = true;
      in.Consume(kUelLength);
      continue;
    }
    if (c == '@' && in.Fill(4) >= 4 && memcmp(in.Data(), "@PJL", 4) == 0) {
      header.present = true;
      in.SkipPast('\n');
      continue;
    }
    return header;
  }
}
