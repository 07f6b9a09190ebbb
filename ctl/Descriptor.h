#pragma once

#include <unistd.h>

namespace kvctl {

// Owns one descriptor (negative: none) and closes it on every path, and with
// it any lock taken through it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
};

}  // namespace kvctl
