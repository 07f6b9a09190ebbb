// The configuration reader: AppBase::OpenConfig on a file of any bytes. A
// file it accepts has given a server name and port that are each the whole
// rest of a line after an '=', a local port that is the default or such a
// value too, and the two numeric settings within their ranges.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AppBase.h"
#include "Error.h"

namespace {

// Whether `value` is the whole rest of a line of the file after an '='.
bool IsValue(const uint8_t* data, size_t size, const std::string& value) {
  const std::string line = "=" + value + "\n";
  if (memmem(data, size, line.data(), line.size()) != nullptr) return true;
  const size_t last = line.size() - 1;  // the file's last line may lack its line feed
  return size >= last && memcmp(data + size - last, line.data(), last) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file in memory for the whole run, rewritten for each input; the
  // reader opens it by its path as it opens the real one.
  static const int fd = memfd_create("client.conf", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  AppBase app(static_cast<AppBase::TypeClient>(4), "fuzz", path.c_str(), "/nonexistent.pid", "");
  try {
    app.OpenConfig();
  } catch (Error* error) {
    delete error;
    return 0;
  }
  if (app.serverHost.empty() || !IsValue(data, size, app.serverHost)) abort();
  if (app.serverPort.empty() || !IsValue(data, size, app.serverPort)) abort();
  if (app.localPort != "7002" && !IsValue(data, size, app.localPort)) abort();
  if (app.onAccountErrorAction < 1 || app.onAccountErrorAction > 3) abort();
  if (app.accountRemote != 0 && app.accountRemote != 1) abort();
  if (app.server.host != app.serverHost || app.server.port != app.serverPort) abort();
  return 0;
}
