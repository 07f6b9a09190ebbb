#include "Languages.h"

// PLACEHOLDER: replaced by the real counter of ZjStream.
StreamCount CountZjStream(ByteSource& in) {
  (void)in;
  return StreamCount::Uncountable("ZjStream is not counted yet");
}
