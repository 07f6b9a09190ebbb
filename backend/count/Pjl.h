#pragma once

#include <string>

#include "ByteSource.h"

// What a PJL job header (HP's Printer Job Language: ESC%-12345X, then
// "@PJL ..." lines) says about the job that follows it.
struct PjlHeader {
  bool present = false;
  // @PJL SET COPIES=n (uncollated copies of each page), 0 when not set.
  long copies = 0;
  // @PJL SET QTY=n (collated copies of the whole job), 0 when not set.
  long qty = 0;
  // @PJL ENTER LANGUAGE=x, upper case, empty when not said.
  std::string language;
};

// Reads what comes before a document's own language: stray NULs, blanks
// and Ctrl-D (Windows clients send them), Universal Exit Language sequences
// and the PJL lines after them. Leaves `in` at the language's first byte.
// Lines are bounded in length and number; never throws. Any thread.
PjlHeader ReadPjl(ByteSource& in);
