#include "ByteSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ByteSource::ByteSource(int fd, uint64_t offset) : fd_(fd), fileOffset_(offset) {
  struct stat status;
  if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) > offset)
    total_ = static_cast<uint64_t>(status.st_size) - offset;
  buffer_.reset(new uint8_t[kWindow]);
  data_ = buffer_.get();
}

ByteSource::ByteSource(const void* data, size_t size)
    : total_(size), data_(static_cast<const uint8_t*>(data)), end_(size) {}

size_t ByteSource::Fill(size_t n) {
  if (n > kWindow) n = kWindow;
  if (end_ - pos_ >= n || fd_ < 0) return end_ - pos_;
  // Keep the unread bytes, move them to the front, and read behind them.
  const size_t kept = end_ - pos_;
  if (kept > 0 && pos_ > 0) memmove(buffer_.get(), buffer_.get() + pos_, kept);
  base_ += pos_;
  pos_ = 0;
  end_ = kept;
  while (end_ < n && base_ + end_ < total_) {
    uint64_t want = kWindow - end_;
    if (want > total_ - base_ - end_) want = total_ - base_ - end_;
    const ssize_t got = pread(fd_, buffer_.get() + end_, static_cast<size_t>(want),
                              static_cast<off_t>(fileOffset_ + base_ + end_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank or cannot be read: the data ends here.
      failed_ = true;
      total_ = base_ + end_;
      break;
    }
    end_ += static_cast<size_t>(got);
  }
  return end_ - pos_;
}

bool ByteSource::Skip(uint64_t n) {
  if (n <= end_ - pos_) {
    pos_ += static_cast<size_t>(n);
    return true;
  }
  const uint64_t to = Offset() + n;
  if (to > total_ || to < n) {
    base_ = total_;
    pos_ = end_ = 0;
    return false;
  }
  // Past the buffer: nothing between here and there is read.
  base_ = to;
  pos_ = end_ = 0;
  if (fd_ < 0) {
    // Memory is one buffer: the skip stays inside it.
    base_ = 0;
    pos_ = end_ = static_cast<size_t>(to);
  }
  return true;
}

bool ByteSource::SkipPast(uint8_t byte) {
  for (;;) {
    if (pos_ == end_ && Fill(kWindow) == 0) return false;
    const void* found = memchr(data_ + pos_, byte, end_ - pos_);
    if (found != nullptr) {
      pos_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - data_) + 1;
      return true;
    }
    pos_ = end_;
  }
}
