#include "Languages.h"

// PLACEHOLDER: replaced by the real counter of Epson ESC/P.
StreamCount CountEpson(ByteSource& in) {
  (void)in;
  return StreamCount::Uncountable("Epson ESC/P is not counted yet");
}
