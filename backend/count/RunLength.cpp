#include "RunLength.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_RUNS_VECTOR 1
#endif

namespace {

// At most `runs` runs of the walk one run at a time.
size_t SomeRuns(const uint8_t* data, size_t size, size_t at, uint64_t& got, uint64_t expanded,
                size_t runs) {
  // A branch on the count, not a branch-free step: repeats dominate, and
  // the predicted branch lets the processor run ahead of each count's load.
  for (; runs > 0 && got < expanded && at < size; --runs) {
    const unsigned count = data[at];
    if (count >= 128) {
      if (size - at < 2) break;
      got += 257u - count;
      at += 2;
    } else {
      if (size - at < count + 2u) break;
      got += count + 1u;
      at += count + 2u;
    }
  }
  return at;
}

}  // namespace

size_t WalkRunsOneByOne(const uint8_t* data, size_t size, size_t at, uint64_t& got,
                        uint64_t expanded) {
  return SomeRuns(data, size, at, got, expanded, SIZE_MAX);
}

#ifdef KV_RUNS_VECTOR

namespace {

// The bytes one vector step looks at, and how far past them its runs can
// reach: a literal of 129 bytes starting at the last of them.
constexpr size_t kBlock = 32;
constexpr size_t kReach = kBlock + 128;

// One doubling: where each byte's chain of runs is after twice the runs, and
// their expansion summed. `next` holds, for each byte of a 16-byte lane, the
// lane offset where its runs have reached (16 or more: out of the lane,
// which stays put); shuffling by it fetches the same of the byte reached.
// Indexes of 16 or more are pushed to 0x80 and up, which the shuffle turns
// into 0: nothing added, and max() keeps an exit where it is.
__attribute__((target("avx2"))) inline void Double(__m256i& next, __m256i& high, __m256i& low) {
  const __m256i index = _mm256_adds_epu8(next, _mm256_set1_epi8(0x70));
  const __m256i further = _mm256_shuffle_epi8(next, index);
  high = _mm256_add_epi8(high, _mm256_shuffle_epi8(high, index));
  low = _mm256_add_epi8(low, _mm256_shuffle_epi8(low, index));
  next = _mm256_max_epu8(next, further);
}

// The vector steps from the run at `at` for about `limit` bytes (while the
// runs reach no further than `size`); returns where the next run starts.
__attribute__((target("avx2"))) size_t VectorSteps(const uint8_t* data, size_t size, size_t at,
                                                   uint64_t& got, uint64_t expanded, size_t limit) {
  // Each byte's offset in its lane plus the shortest run, 2.
  const __m256i laneEnds = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                            2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
  // The second lane's offsets are 16 on in the block; its bytes look no
  // further (0x80: shuffled to nothing) when the first lane's are carried.
  const __m256i secondLane =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 16, 16, 16,
                       16, 16, 16, 16, 16, 16, 16, 16, 16);
  const __m256i firstLaneOnly =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -128, -128, -128, -128, -128,
                       -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i sixteen = _mm256_set1_epi8(16);
  // Offsets 16 to 31 of the first lane become shuffle indexes 0x70 to 0x7f
  // of the second (the low four bits pick the byte); 32 and on, 0x80 and on.
  const __m256i intoSecond = _mm256_set1_epi8(0x60);
  alignas(32) uint8_t exits[kBlock];
  alignas(32) uint8_t highs[kBlock];
  alignas(32) uint8_t lows[kBlock];
  // The run chain is at block + entry; blocks are taken 32 bytes on from
  // each other, whatever the chain does, so that loading the next block
  // never waits on this one's answer.
  size_t block = at;
  unsigned entry = 0;
  const uint64_t wanted = expanded > got ? expanded - got : 0;
  uint64_t left = wanted;
  const size_t stop = at + limit;
  while (size - block >= kReach && left > 0 && block < stop) {
    if (entry >= kBlock) {
      // A long literal jumped over whole blocks.
      block += entry & ~(kBlock - 1);
      entry &= kBlock - 1;
      continue;
    }
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + block));
    const __m256i repeat = _mm256_cmpgt_epi8(zero, bytes);
    // A run's length: 2 for a repeat, count + 2 for a literal.
    __m256i next = _mm256_add_epi8(laneEnds, _mm256_andnot_si256(repeat, bytes));
    // What it expands to, 1 to 129 (a repeat: 257 - c = 1 - c in a byte),
    // split in sixteens and the rest so that the sums of up to 16 runs
    // still fit a byte (at most 16 × 8 and 16 × 15).
    const __m256i expands =
        _mm256_add_epi8(_mm256_sub_epi8(_mm256_xor_si256(bytes, repeat), repeat), one);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(expands, 4), nibble);
    __m256i low = _mm256_and_si256(expands, nibble);
    // Each run is two bytes at least: eight runs leave a 16-byte lane.
    Double(next, high, low);
    Double(next, high, low);
    Double(next, high, low);
    // Runs that leave the first lane inside the second go on as the
    // second lane's runs from there do.
    const __m256i carried = _mm256_or_si256(_mm256_adds_epu8(next, intoSecond), firstLaneOnly);
    const __m256i nextSecond = _mm256_permute2x128_si256(next, next, 0x11);
    const __m256i highSecond = _mm256_permute2x128_si256(high, high, 0x11);
    const __m256i lowSecond = _mm256_permute2x128_si256(low, low, 0x11);
    next = _mm256_max_epu8(_mm256_add_epi8(next, secondLane),
                           _mm256_add_epi8(_mm256_shuffle_epi8(nextSecond, carried), sixteen));
    high = _mm256_add_epi8(high, _mm256_shuffle_epi8(highSecond, carried));
    low = _mm256_add_epi8(low, _mm256_shuffle_epi8(lowSecond, carried));
    _mm256_store_si256(reinterpret_cast<__m256i*>(exits), next);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
    const unsigned expansion = highs[entry] * 16u + lows[entry];
    // The block ends among these runs: the reference finds the run it ends at.
    if (left <= expansion) break;
    left -= expansion;
    entry = exits[entry] - static_cast<unsigned>(kBlock);
    block += kBlock;
  }
  got += wanted - left;
  return block + entry;
}

// How the walk picks its way, by what the runs ahead look like: a vector
// step costs the same whatever its runs, a run one at a time about the same
// whatever its length; past eight bytes a run (a photograph's literals) the
// runs one at a time are cheaper. Each stretch opens with a probe of runs
// one at a time, which walks as it measures.
constexpr size_t kProbeRuns = 32;
constexpr size_t kSparseBytes = kProbeRuns * 8;
constexpr size_t kSparseRuns = kProbeRuns * 16;
constexpr size_t kDenseBytes = 4096;

}  // namespace

__attribute__((target("avx2"))) size_t WalkRunsVector(const uint8_t* data, size_t size, size_t at,
                                                      uint64_t& got, uint64_t expanded) {
  while (got < expanded && size - at >= kReach) {
    const size_t from = at;
    at = SomeRuns(data, size, at, got, expanded, kProbeRuns);
    if (at - from > kSparseBytes) {
      at = SomeRuns(data, size, at, got, expanded, kSparseRuns);
    } else if (got < expanded && size - at >= kReach) {
      at = VectorSteps(data, size, at, got, expanded, kDenseBytes);
    }
  }
  return WalkRunsOneByOne(data, size, at, got, expanded);
}

bool RunsVectorAvailable() { return __builtin_cpu_supports("avx2"); }

#else

size_t WalkRunsVector(const uint8_t* data, size_t size, size_t at, uint64_t& got,
                      uint64_t expanded) {
  return WalkRunsOneByOne(data, size, at, got, expanded);
}

bool RunsVectorAvailable() { return false; }

#endif

size_t WalkRuns(const uint8_t* data, size_t size, size_t at, uint64_t& got, uint64_t expanded) {
  static const bool vector = RunsVectorAvailable();
  return vector ? WalkRunsVector(data, size, at, got, expanded)
                : WalkRunsOneByOne(data, size, at, got, expanded);
}

bool SkipRunLength(ByteSource& in, uint64_t expanded) {
  uint64_t got = 0;
  while (got < expanded) {
    size_t size = in.Available();
    if (size == 0 && (size = in.Fill(ByteSource::kWindow)) == 0) return false;
    const size_t at = WalkRuns(in.Data(), size, 0, got, expanded);
    in.Consume(at);
    if (got >= expanded || at == size) continue;
    // A run across the window's end.
    const int count = in.Next();
    if (count < 0) return false;
    got += count < 128 ? static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(257 - count);
    if (!in.Skip(count < 128 ? static_cast<uint64_t>(count) + 1 : 1)) return false;
  }
  // A run may overshoot the block's end; the printer drops the rest, and the
  // next command starts after the run, as here.
  return true;
}
