#include "ByteSource.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ByteSource::ByteSource(int fd, uint64_t offset) : fd_(fd), fileOffset_(offset) {
  struct stat status;
  if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) > offset) {
    total_ = static_cast<uint64_t>(status.st_size) - offset;
    mapping_ = S_ISREG(status.st_mode);
  }
}

ByteSource::ByteSource(const void* data, size_t size)
    : total_(size), data_(static_cast<const uint8_t*>(data)), end_(size) {}

ByteSource::~ByteSource() { Unmap(); }

void ByteSource::Unmap() {
  if (map_ != nullptr) munmap(map_, mapLength_);
  map_ = nullptr;
  mapLength_ = 0;
  mapped_ = 0;
}

size_t ByteSource::Fill(size_t n) {
  if (n > kWindow) n = kWindow;
  if (end_ - pos_ >= n || fd_ < 0) return end_ - pos_;
  if (mapping_) {
    const size_t got = Map();
    if (mapping_) return got;
  }
  return Read(n);
}

size_t ByteSource::Map() {
  // As much as a read would bring, so that every counter sees the same
  // windows whichever way the bytes come.
  uint64_t want = Remaining() < kWindow ? Remaining() : kWindow;
  if (map_ == nullptr || pos_ + want > mapped_) {
    if (!MapWindow()) {
      // Mapping refused (a file system without it, an address-space limit):
      // read the rest with pread(), from where the window would have begun.
      mapping_ = false;
      Unmap();
      base_ += pos_;
      pos_ = end_ = 0;
      return 0;
    }
    want = Remaining() < kWindow ? Remaining() : kWindow;
  }
  end_ = pos_ + static_cast<size_t>(want);
  return end_ - pos_;
}

bool ByteSource::MapWindow() {
  const uint64_t at = Offset();
  // A file cut since the last window ends the data where it now ends, as a
  // short read would: mapping past it would fault.
  struct stat status;
  if (fstat(fd_, &status) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size < fileOffset_ + total_) {
    failed_ = true;
    total_ = size > fileOffset_ ? size - fileOffset_ : 0;
  }
  if (at >= total_) {
    Unmap();
    base_ = total_;
    pos_ = end_ = 0;
    return true;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t fileAt = fileOffset_ + at;
  const uint64_t start = fileAt - fileAt % page;
  uint64_t length = fileOffset_ + total_ - start;
  if (length > kMapBytes) length = kMapBytes;
  void* window = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_,
                      static_cast<off_t>(start));
  if (window == MAP_FAILED) return false;
  // The counters read forward: let the kernel read ahead, and drop what is behind.
  madvise(window, static_cast<size_t>(length), MADV_SEQUENTIAL);
  Unmap();
  map_ = window;
  mapLength_ = static_cast<size_t>(length);
  data_ = static_cast<const uint8_t*>(window) + (fileAt - start);
  mapped_ = static_cast<size_t>(start + length - fileAt);
  base_ = at;
  pos_ = end_ = 0;
  return true;
}

size_t ByteSource::Read(size_t n) {
  if (!buffer_) {
    buffer_.reset(new uint8_t[kWindow]);
    data_ = buffer_.get();
  }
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
  // Past what is at hand: nothing between here and there is read.
  if (map_ != nullptr && to - base_ <= mapped_) {
    // Still inside the window mapped: the next Fill() takes it from there.
    pos_ = end_ = static_cast<size_t>(to - base_);
    return true;
  }
  Unmap();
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
