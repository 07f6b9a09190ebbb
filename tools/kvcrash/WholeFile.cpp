/*
 * Reads a file to its end in 8 KiB chunks.
 */
#include "WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvcrash {

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, keeping the bytes read so far.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace kvcrash
