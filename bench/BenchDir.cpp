/*
 * Ties a uniquely named directory to an object's lifetime: the constructor creates it, and the
 * destructor walks the tree and deletes it.
 */
#include "BenchDir.h"

#include <ftw.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  // A file that cannot be removed is left behind; the rest still goes.
  remove(path);
  // nftw stops at the first nonzero return, so a failed remove must still give 0.
  return 0;
}

}  // namespace

std::string BenchDir::Parent() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

BenchDir::BenchDir() {
  std::string pattern = Parent() + "/kvbench.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = name.data();
}

BenchDir::~BenchDir() {
  // Children first (FTW_DEPTH), never following links out of the directory.
  nftw(path_.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string BenchDir::FileSystemOf(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    // ext2 and ext3 share this number and are also reported as ext4.
    case 0xEF53UL:
      return "ext4";
    case 0x01021994UL:
      return "tmpfs";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default: {
      // At most 19 bytes are used: "0x", 16 digits and the terminator.
      char hex[32];
      snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}
