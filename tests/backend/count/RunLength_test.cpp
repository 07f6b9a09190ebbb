// The run-length walk of ESC/P2 raster: the vector walk against the one run
// at a time, and both against where the runs were put, over streams of runs
// built here whose every boundary and expansion is known: the block ending at
// each run, runs straddling the 16- and 32-byte steps at every alignment,
// long literals that jump whole steps, data cut short at every length, and
// through the reader, runs across its window's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"
#include "count/ByteSource.h"
#include "count/RunLength.h"

namespace {

// Runs laid end to end, with where each ends and the expansion so far.
struct Runs {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;        // offset after each run
  std::vector<uint64_t> expanded;  // bytes expanded up to each run's end

  void Repeat(unsigned count) {  // 128..255: 257 - count repeats
    Add({static_cast<uint8_t>(count), 0x5a}, 257 - count);
  }
  void Literal(unsigned count) {  // 0..127: count + 1 bytes follow
    std::vector<uint8_t> run(count + 2, 0x0c);
    run[0] = static_cast<uint8_t>(count);
    // Data bytes that would read as counts of every kind if a walk
    // strayed into them.
    for (unsigned i = 1; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 37 + count);
    Add(run, count + 1);
  }
  void Add(const std::vector<uint8_t>& run, uint64_t expands) {
    bytes.insert(bytes.end(), run.begin(), run.end());
    ends.push_back(bytes.size());
    expanded.push_back((expanded.empty() ? 0 : expanded.back()) + expands);
  }
};

// Where a block of `want` bytes from the start of `runs` ends: after the
// first run that brings the expansion to `want`.
size_t EndOf(const Runs& runs, uint64_t want) {
  for (size_t i = 0; i < runs.ends.size(); ++i)
    if (runs.expanded[i] >= want) return runs.ends[i];
  return SIZE_MAX;
}

// Shapes of run streams: what office pages at high resolutions make (two- and
// three-byte runs), and what stresses the steps (long literals, the 128 count).
Runs Shape(int shape, std::mt19937& random) {
  Runs runs;
  for (int i = 0; i < 400; ++i) {
    const unsigned pick = random() % 100;
    switch (shape) {
      case 0:  // white: repeats only, 128 and 0x80 (129) among them
        runs.Repeat(pick < 50 ? 0x81 : pick < 60 ? 0x80 : 0x80 + random() % 128);
        break;
      case 1:  // two- and three-byte runs
        if (pick < 60)
          runs.Repeat(0x80 + random() % 128);
        else
          runs.Literal(pick < 80 ? 0 : 1);
        break;
      case 2:  // text edges: short literals among repeats
        if (pick < 55)
          runs.Repeat(0x80 + random() % 128);
        else
          runs.Literal(random() % 16);
        break;
      case 3:  // text with the odd long literal, which jumps whole vector steps
        if (pick < 60)
          runs.Repeat(0x80 + random() % 128);
        else if (pick < 96)
          runs.Literal(random() % 3);
        else
          runs.Literal(100 + random() % 28);
        break;
      default:  // photograph: literals of every length, up to 128 bytes
        if (pick < 30)
          runs.Repeat(0x80 + random() % 128);
        else
          runs.Literal(random() % 128);
        break;
    }
  }
  return runs;
}

using Walk = size_t (*)(const uint8_t*, size_t, size_t, uint64_t&, uint64_t);

struct Named {
  const char* name;
  Walk walk;
};

std::vector<Named> Walks() {
  std::vector<Named> walks = {{"one by one", WalkRunsOneByOne}};
  if (RunsVectorAvailable()) walks.push_back({"vector", WalkRunsVector});
  return walks;
}

TEST(RunLengthTest, EveryWalkEndsTheBlockAtTheRunThatCompletesIt) {
  ASSERT_TRUE(RunsVectorAvailable() || !__builtin_cpu_supports("avx2"));
  std::mt19937 random(7);
  for (int shape = 0; shape < 5; ++shape) {
    const Runs runs = Shape(shape, random);
    const std::vector<uint8_t>& bytes = runs.bytes;
    for (const Named& walk : Walks()) {
      // A block of every size up to the whole stream: it ends inside each
      // run in turn (the run then overshoots) and exactly at each run's end.
      for (uint64_t want = 1; want <= runs.expanded.back(); want += 1 + want / 64) {
        uint64_t got = 0;
        const size_t at = walk.walk(bytes.data(), bytes.size(), 0, got, want);
        const size_t end = EndOf(runs, want);
        ASSERT_EQ(end, at) << walk.name << ", shape " << shape << ", block of " << want;
        // What the walk added is what the runs up to there expand to.
        const size_t run = static_cast<size_t>(
            std::lower_bound(runs.ends.begin(), runs.ends.end(), end) - runs.ends.begin());
        ASSERT_EQ(runs.expanded[run], got) << walk.name << ", shape " << shape;
      }
    }
  }
}

TEST(RunLengthTest, RunsStraddlingTheVectorStepsAtEveryAlignment) {
  // A lead-in of one literal shifts the same runs by 0 to 40 bytes against
  // the 16- and 32-byte steps; the run that completes the block then sits on
  // each side of every step's edge.
  std::mt19937 random(11);
  const Runs body = Shape(2, random);
  for (unsigned lead = 0; lead <= 40; ++lead) {
    Runs runs;
    if (lead >= 2) runs.Literal(lead - 2);
    if (lead == 1) continue;  // no run is one byte long
    for (size_t i = 0; i < body.ends.size(); ++i) {
      const size_t from = i == 0 ? 0 : body.ends[i - 1];
      const std::vector<uint8_t> run(body.bytes.begin() + static_cast<long>(from),
                                     body.bytes.begin() + static_cast<long>(body.ends[i]));
      runs.Add(run, body.expanded[i] - (i == 0 ? 0 : body.expanded[i - 1]));
    }
    for (const Named& walk : Walks()) {
      for (size_t run = 0; run < runs.ends.size(); run += 3) {
        uint64_t got = 0;
        const size_t at =
            walk.walk(runs.bytes.data(), runs.bytes.size(), 0, got, runs.expanded[run]);
        ASSERT_EQ(runs.ends[run], at) << walk.name << ", lead " << lead << ", run " << run;
        ASSERT_EQ(runs.expanded[run], got) << walk.name << ", lead " << lead;
      }
    }
  }
}

TEST(RunLengthTest, DataCutShortStopsBeforeTheFirstRunThatDoesNotFit) {
  std::mt19937 random(13);
  for (int shape = 0; shape < 5; ++shape) {
    const Runs runs = Shape(shape, random);
    const uint64_t all = runs.expanded.back() + 1000;  // more than the runs hold
    for (size_t cut = 0; cut <= runs.bytes.size(); cut += 1 + cut / 400) {
      // Exactly `cut` bytes on the heap: a read past them is caught by the
      // address sanitizer.
      const std::vector<uint8_t> bytes(runs.bytes.begin(),
                                       runs.bytes.begin() + static_cast<long>(cut));
      size_t whole = 0;
      uint64_t expands = 0;
      for (size_t i = 0; i < runs.ends.size() && runs.ends[i] <= cut; ++i) {
        whole = runs.ends[i];
        expands = runs.expanded[i];
      }
      for (const Named& walk : Walks()) {
        uint64_t got = 0;
        EXPECT_EQ(whole, walk.walk(bytes.data(), bytes.size(), 0, got, all))
            << walk.name << ", shape " << shape << ", cut at " << cut;
        EXPECT_EQ(expands, got) << walk.name << ", shape " << shape << ", cut at " << cut;
      }
    }
  }
}

TEST(RunLengthTest, SkipsBlocksAcrossTheReadersWindowFromAFile) {
  // Blocks of runs from just before the reader's first window ends to past
  // it; the stream starts at a different even offset into a lead-in of NUL
  // runs (two bytes each) every pass, so that the window's end falls at
  // another place among the runs each time. After each block the reader must
  // stand exactly at the byte the runs were built to end at.
  const size_t lead = ByteSource::kWindow - 300;
  std::mt19937 random(17);
  std::string stream(lead, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // expansion, end offset
  for (int i = 0; i < 24; ++i) {
    const Runs runs = Shape(i % 5, random);
    const uint64_t want = runs.expanded[runs.ends.size() / 2] - static_cast<uint64_t>(i % 3);
    const size_t end = EndOf(runs, want);
    stream.append(runs.bytes.begin(), runs.bytes.begin() + static_cast<long>(end));
    blocks.push_back({want, stream.size()});
  }
  ASSERT_GT(stream.size(), ByteSource::kWindow + 1000);
  TempDir dir;
  WriteFile(dir / "runs", stream);
  const int fd = open((dir / "runs").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (uint64_t start = 0; start <= 64; start += 2) {
    ByteSource in(fd, start);
    ASSERT_TRUE(SkipRunLength(in, (lead - start) / 2));
    ASSERT_EQ(lead, start + in.Offset());
    for (const auto& block : blocks) {
      ASSERT_TRUE(SkipRunLength(in, block.first));
      ASSERT_EQ(block.second, start + in.Offset()) << "from " << start;
    }
    EXPECT_FALSE(SkipRunLength(in, 1)) << "the stream has ended";
  }
  close(fd);
}

}  // namespace
