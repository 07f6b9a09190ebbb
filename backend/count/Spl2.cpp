#include "Languages.h"

// PLACEHOLDER: replaced by the real counter of SPL2.
StreamCount CountSpl2(ByteSource& in) {
  (void)in;
  return StreamCount::Uncountable("SPL2 is not counted yet");
}
