#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// A bounded, buffered, forward-only reader of a document's bytes, the one
// input every printer-language counter takes. Over a file it reads with
// pread() into a fixed buffer of kWindow bytes, whatever the file's size, so
// counting a stream of any length keeps the same small memory; a Skip() past
// the buffer costs no read at all. Over memory (tests, fuzzing) it reads
// nothing. Used by one thread at a time; never throws: a failed read is an
// end of data, and Failed() tells the two apart.
class ByteSource {
 public:
  // The most bytes Fill() can make available at once.
  static constexpr size_t kWindow = 1 << 20;

  // Over the bytes of `fd` from `offset` to the file's size when made. The
  // descriptor stays the caller's; its offset is never used nor moved.
  ByteSource(int fd, uint64_t offset);
  // Over `size` bytes at `data`, which must outlive this source.
  ByteSource(const void* data, size_t size);
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Makes at least min(n, kWindow) bytes available at Data() unless the data
  // ends first; returns how many are available (0 at the end).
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
  int fd_ = -1;
  uint64_t fileOffset_ = 0;  // file offset of the stream's byte 0
  uint64_t total_ = 0;       // the stream's length
  uint64_t base_ = 0;        // stream offset of data_[0]
  // Not zero-filled: a stream of a few KiB touches a few pages of it only.
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* data_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};
