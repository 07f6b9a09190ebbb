// The reader every counter takes, over real files: the bytes it hands out
// are the file's at every step across its windows, from any starting offset;
// each fetch brings a whole window; memory stays a window whatever the
// file's size; a file cut while it is read ends the data and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TempDir.h"
#include "count/ByteSource.h"

namespace {

uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

// Writes `size` bytes of the pattern to `path`, a MiB at a time.
void WritePattern(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    const size_t n = static_cast<size_t>(size - at < chunk.size() ? size - at : chunk.size());
    for (size_t i = 0; i < n; ++i) chunk[i] = ByteAt(at + i);
    ASSERT_EQ(static_cast<ssize_t>(n), write(fd, chunk.data(), n));
  }
  close(fd);
}

// The reader's available bytes are the file's at its offset.
void ExpectFileBytes(const ByteSource& in, uint64_t start, const std::string& step) {
  const uint8_t* data = in.Data();
  for (size_t i = 0; i < in.Available(); i += 1 + i / 7)
    ASSERT_EQ(ByteAt(start + in.Offset() + i), data[i]) << step << ", byte " << i;
  if (in.Available() > 0) {
    ASSERT_EQ(ByteAt(start + in.Offset() + in.Available() - 1), data[in.Available() - 1]) << step;
  }
}

TEST(ByteSourceTest, HandsOutTheFilesBytesAcrossItsWindows) {
  const uint64_t size = 7 * ByteSource::kWindow + ByteSource::kWindow / 2 + 77;
  TempDir dir;
  WritePattern(dir / "pattern", size);
  const int fd = open((dir / "pattern").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Starts off a page, on one, and past the first window.
  for (const uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4097},
                               uint64_t{ByteSource::kWindow + 3}}) {
    ByteSource in(fd, start);
    const std::string at = "from " + std::to_string(start);
    ASSERT_EQ(size - start, in.Remaining()) << at;
    // Walk to the end in steps of every kind, each landing somewhere else
    // against the windows: a byte, a fill and most of it, a skip past what
    // is at hand, a search.
    int round = 0;
    while (!in.AtEnd()) {
      const std::string step = at + ", round " + std::to_string(round);
      switch (round++ % 4) {
        case 0: {
          const uint64_t offset = in.Offset();
          ASSERT_EQ(ByteAt(start + offset), in.Peek()) << step;
          ASSERT_EQ(ByteAt(start + offset), in.Next()) << step;
          break;
        }
        case 1: {
          const size_t had = in.Available();
          const size_t got = in.Fill(ByteSource::kWindow / 3 + 5);
          // A fill that fetches brings a whole window.
          const uint64_t window =
              in.Remaining() < ByteSource::kWindow ? in.Remaining() : ByteSource::kWindow;
          if (had < ByteSource::kWindow / 3 + 5) {
            ASSERT_EQ(window, got) << step;
          }
          ASSERT_LE(got, ByteSource::kWindow) << step;
          ExpectFileBytes(in, start, step);
          in.Consume(got - got / 5);
          break;
        }
        case 2: {
          const uint64_t to = in.Offset() + ByteSource::kWindow + 4093 * round;
          if (to > in.Offset() + in.Remaining()) {
            EXPECT_FALSE(in.Skip(to - in.Offset())) << step;
          } else {
            ASSERT_TRUE(in.Skip(to - in.Offset())) << step;
            ASSERT_EQ(to, in.Offset()) << step;
          }
          break;
        }
        default: {
          const uint64_t from = in.Offset();
          const uint8_t wanted = ByteAt(start + from + 1000);
          ASSERT_TRUE(in.SkipPast(wanted) || in.AtEnd()) << step;
          if (!in.AtEnd()) {
            ASSERT_EQ(wanted, ByteAt(start + in.Offset() - 1)) << step;
            ASSERT_LE(in.Offset(), from + 1001) << step;
          }
          break;
        }
      }
    }
    EXPECT_EQ(size - start, in.Offset()) << at;
    EXPECT_EQ(0u, in.Fill(1)) << at;
    EXPECT_EQ(-1, in.Next()) << at;
    EXPECT_FALSE(in.Failed()) << at;
  }
  close(fd);
}

long PeakKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ByteSourceTest, ReadingAWholeLargeFileKeepsMemoryToAWindow) {
  const uint64_t size = 96ull << 20;
  TempDir dir;
  WritePattern(dir / "large", size);
  const int fd = open((dir / "large").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const long before = PeakKiB();
  ByteSource in(fd, 0);
  uint64_t sum = 0;
  while (in.Fill(ByteSource::kWindow) > 0) {
    const uint8_t* data = in.Data();
    for (size_t i = 0; i < in.Available(); i += 64) sum += data[i];
    in.Consume(in.Available());
  }
  close(fd);
  EXPECT_EQ(size, in.Offset());
  EXPECT_GT(sum, 0u);
  // Every page was touched: held whole, the file would count 96 MiB.
  EXPECT_LT(PeakKiB() - before, 24L << 10) << "peak grew by KiB";
}

TEST(ByteSourceTest, AFileCutWhileReadEndsTheDataAndSaysSo) {
  const uint64_t size = 12 * ByteSource::kWindow;
  const uint64_t cut = 6 * ByteSource::kWindow + ByteSource::kWindow / 2 + 5;
  TempDir dir;
  WritePattern(dir / "shrinking", size);
  const int fd = open((dir / "shrinking").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ByteSource in(fd, 0);
  ASSERT_EQ(ByteSource::kWindow, in.Fill(ByteSource::kWindow));
  in.Consume(1000);
  // Cut beyond the bytes at hand: the reader must stop where the file now
  // ends instead of handing out bytes that are gone.
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(cut)));
  while (in.Fill(ByteSource::kWindow) > 0) {
    ExpectFileBytes(in, 0, "after the cut");
    in.Consume(in.Available());
  }
  EXPECT_EQ(cut, in.Offset());
  EXPECT_TRUE(in.Failed());
  close(fd);
}

}  // namespace
