#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// A bounded, buffered, forward-only reader of a document's bytes, the one
// input every printer-language counter takes. Over a regular file it maps
// the file a window of kMapBytes at a time, read-only, and unmaps each window
// as it moves on: the counters read the page cache where it lies instead of
// a copy of it (the copy cost about as much as reading the file once), and
// memory stays the same small window whatever the file's size. Over a file
// that cannot be mapped it reads with pread() into a fixed buffer of kWindow
// bytes instead. Either way a Skip() past what is at hand costs no read at
// all. Over memory (tests, fuzzing) it reads nothing. Used by one thread at a
// time; never throws: a failed read is an end of data, and Failed() tells the
// two apart.
//
// A mapped file must not shrink while it is read: a page past its new end
// raises SIGBUS. The size is taken again before each window is mapped, so
// only a file cut within the window being read can do that; the backend
// counts in a child process of its own (CountingChild), where that ends the
// count as a failure, as a short read would.
class ByteSource {
 public:
  // The most bytes Fill() can make sure of at once.
  static constexpr size_t kWindow = 1 << 20;
  // The span of the file mapped at once.
  static constexpr size_t kMapBytes = 4 << 20;

  // Over the bytes of `fd` from `offset` to the file's size when made. The
  // descriptor stays the caller's; its offset is never used nor moved.
  ByteSource(int fd, uint64_t offset);
  // Over `size` bytes at `data`, which must outlive this source.
  ByteSource(const void* data, size_t size);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Makes at least min(n, kWindow) bytes available at Data() unless the data
  // ends first; returns how many are available (0 at the end). When it has
  // to fetch, it makes min(kWindow, Remaining()) available, mapped or read.
  size_t Fill(size_t n);
  const uint8_t* Data() const { return data_ + pos_; }
  size_t Available() const { return end_ - pos_; }
  // Drops `n` bytes of those available (n <= Available()).
  void Consume(size_t n) { pos_ += n; }

  // The next byte, or -1 at the end.
  int Next() {
    if (pos_ == end_ && Fill(1) == 0) return -1;
    return data_[pos_++];
  }
  int Peek() {
    if (pos_ == end_ && Fill(1) == 0) return -1;
    return data_[pos_];
  }
  // Passes over `n` bytes; false (at the end) when fewer are left.
  bool Skip(uint64_t n);
  // Passes over bytes until after the first `byte`; false if none is left.
  bool SkipPast(uint8_t byte);

  // Where the next byte is, counted from the offset given at construction.
  uint64_t Offset() const { return base_ + pos_; }
  // Bytes left from Offset() to the end.
  uint64_t Remaining() const { return total_ - Offset(); }
  bool AtEnd() const { return Offset() >= total_; }
  // A read failed (the data was cut short by an I/O error, not by its end).
  bool Failed() const { return failed_; }

 private:
  // Maps the window that starts at the page holding Offset(); false (nothing
  // changed) if the file cannot be mapped.
  bool MapWindow();
  void Unmap();
  size_t Map();
  size_t Read(size_t n);

  int fd_ = -1;
  uint64_t fileOffset_ = 0;  // file offset of the stream's byte 0
  uint64_t total_ = 0;       // the stream's length
  uint64_t base_ = 0;        // stream offset of data_[0]
  bool mapping_ = false;     // reads by mapping (a regular file)
  void* map_ = nullptr;      // the window mapped, or null
  size_t mapLength_ = 0;
  size_t mapped_ = 0;        // bytes mapped from data_[0] on
  // The pread() buffer, made only if the file cannot be mapped. Not
  // zero-filled: a stream of a few KiB touches a few pages of it only.
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* data_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};
