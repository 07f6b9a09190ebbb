#pragma once

#include <cstddef>
#include <string>

#include "ByteSource.h"

// Bounds on a PJL header: a header is a few dozen short lines; one that runs
// past these is not a header a driver wrote, and is reported.
constexpr size_t kMaxPjlLine = 1024;
constexpr int kMaxPjlLines = 1000;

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
  // Why the header cannot be trusted (a line or a count past the bounds, a
  // copies value out of range); empty when it reads well.
  std::string why;
};

// Reads what comes before a document's own language: stray NULs, blanks
// and Ctrl-D (Windows clients send them), Universal Exit Language sequences
// and the PJL lines after them, which end in LF, CR LF or CR alone. Leaves
// `in` at the language's first byte: just after the line end of ENTER
// LANGUAGE, or at the first byte that is none of the above. Lines are bounded
// by kMaxPjlLine and kMaxPjlLines; never throws. Any thread.
PjlHeader ReadPjl(ByteSource& in);

// The copies a printer makes of a job from its PJL header and the copies its
// language states itself (`languageCopies`, 0 when the language sets none):
// QTY collated sets of the job, each page in every set printed the
// language's own number of times, or PJL COPIES times when the language sets
// none. Returns 1 when nothing asks for copies.
long PjlCopies(const PjlHeader& header, long languageCopies);
