// Test main that runs every test process in its own mount and network
// namespace, so tests may use fixed ports and mount files over /etc without
// touching the machine, and can run in parallel. The process re-executes
// itself under unshare(1) (a multithreaded process, as sanitizer runtimes can
// make it, may not unshare its mount namespace), then brings its private
// loopback up and gives it the name-resolution files of a standard Debian
// install.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StandardResolver.h"

namespace {

bool BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("KV_TEST_SANDBOXED") == nullptr) {
    setenv("KV_TEST_SANDBOXED", "1", 1);
    std::vector<char*> args;
    char unshare[] = "unshare";
    char mount[] = "--mount";
    char net[] = "--net";
    // The path of this program, read before unshare(1) replaces it.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
      perror("readlink /proc/self/exe");
      return 2;
    }
    self[length] = '\0';
    args.push_back(unshare);
    args.push_back(mount);
    args.push_back(net);
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("cannot run the tests in a private namespace: unshare");
    return 2;
  }
  if (!BringLoopbackUp()) {
    perror("cannot bring the private loopback up");
    return 2;
  }
  if (!kvsandbox::UseStandardResolverFiles()) {
    perror("cannot put the standard /etc/hosts and /etc/host.conf in place");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
