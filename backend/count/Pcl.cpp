#include "Languages.h"

// PLACEHOLDER: replaced by the real counter of PCL.
StreamCount CountPcl(ByteSource& in) {
  (void)in;
  return StreamCount::Uncountable("PCL is not counted yet");
}
