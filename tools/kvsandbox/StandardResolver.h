// The name-resolution files every installed Debian has, put over the
// machine's own inside a private mount namespace, so what "localhost"
// resolves to in a test never depends on the machine the test runs on.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kvsandbox {

// The installer's /etc/hosts (both loopback lines) and the host.conf of
// Debian's base-files ("multi on": a name listed for two addresses of one
// family comes back once for each).
constexpr const char* kStandardHosts =
    "127.0.0.1\tlocalhost\n"
    "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
    "ff02::1\t\tip6-allnodes\n"
    "ff02::2\t\tip6-allrouters\n";
constexpr const char* kStandardHostConf = "multi on\n";

// Bind-mounts a private copy of `text` over `target`. Only for a process
// already in a mount namespace of its own, with private propagation.
// A copy put there earlier (by the test program that started this sandbox)
// is taken off first: its file is unlinked, and the kernel mounts nothing
// over an unlinked file.
inline bool BindTextOver(const char* text, const char* target) {
  while (umount2(target, MNT_DETACH) == 0) {
  }
  char path[] = "/tmp/kv-resolver-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool ok = fchmod(fd, 0644) == 0 && write(fd, text, length) == static_cast<ssize_t>(length) &&
                  mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  close(fd);
  return ok;
}

inline bool UseStandardResolverFiles() {
  return BindTextOver(kStandardHosts, "/etc/hosts") &&
         BindTextOver(kStandardHostConf, "/etc/host.conf");
}

}  // namespace kvsandbox
