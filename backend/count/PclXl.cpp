#include "Languages.h"

// PLACEHOLDER: replaced by the real counter of PCL XL.
StreamCount CountPclXl(ByteSource& in) {
  (void)in;
  return StreamCount::Uncountable("PCL XL is not counted yet");
}
