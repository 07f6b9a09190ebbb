#pragma once

#include <cstdint>

#include "ByteSource.h"

// The line compression that CUPS raster (version 2), PWG raster and Apple
// raster share: each line opens with a byte saying how many times it is
// printed (1 to 256), then runs of whole pixels ("colour values" of
// `unitBytes` bytes): a code 0..127 is one pixel repeated code+1 times, a code
// 129..255 is 257-code pixels given one after the other, and 128 leaves the
// rest of the line blank.
//
// Counting needs no pixel: a page's lines are passed over by their codes
// alone, pixels counted so that every line ends exactly at `unitsPerLine`
// and the page exactly at `lines`. Every step consumes input, so the time is
// bounded by the stream's length whatever the header claims.

// The widest pixel any of these formats has: 15 colours of 16 bits.
constexpr uint32_t kMaxRasterUnitBytes = 30;

// Passes over the `lines` lines of one page of `unitsPerLine` pixels of
// `unitBytes` bytes (1..kMaxRasterUnitBytes). Returns nullptr when the page
// ends where it must, or why it does not: a line repeat or a run that claims
// more than the page or the line holds, or a stream that ends first.
const char* SkipPackedLines(ByteSource& in, uint64_t lines, uint32_t unitsPerLine,
                            uint32_t unitBytes);
