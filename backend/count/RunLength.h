#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteSource.h"

// ESC/P2's run-length compression: a count byte c below 128 is followed by
// c + 1 literal bytes; a count of 128 or more by one byte that stands for
// 257 - c repeats. A raster block states only how many bytes it expands to,
// so where it ends in the stream is known only by walking every run, and
// each run's place depends on the count before it. Office pages at a photo
// printer's resolutions make tens of millions of runs of two or three bytes.
//
// Two walks give the same answer over the same bytes: one run at a time
// (WalkRunsOneByOne, the reference), and, where the processor has AVX2, 32
// bytes of runs at once (WalkRunsVector): for each byte it works out, as if a
// run began there, where the runs from it leave the 32 bytes and what they
// expand to, by doubling (one run, two, four, eight) with byte shuffles, so
// that only one look-up per 32 bytes waits on the one before. Where runs are
// long (a photograph's literals) it walks them one at a time, which is then
// cheaper. The tests hold the two walks to each other.
//
// All of these are pure functions of their arguments, for any thread.

// Walks the whole runs of data[at, size) from the run that starts at `at`,
// adding what each expands to to `got`, until `got` reaches `expanded` or the
// next run does not lie whole before `size`. Returns where the next run
// starts. A run may take `got` past `expanded` (the printer drops the rest).
size_t WalkRuns(const uint8_t* data, size_t size, size_t at, uint64_t& got, uint64_t expanded);
size_t WalkRunsOneByOne(const uint8_t* data, size_t size, size_t at, uint64_t& got,
                        uint64_t expanded);
// Only where RunsVectorAvailable().
size_t WalkRunsVector(const uint8_t* data, size_t size, size_t at, uint64_t& got,
                      uint64_t expanded);
bool RunsVectorAvailable();

// Passes over the run-length block that expands to `expanded` bytes, from
// the reader's next byte; false if the stream ends first.
bool SkipRunLength(ByteSource& in, uint64_t expanded);
