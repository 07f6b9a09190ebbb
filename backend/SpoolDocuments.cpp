/*
 * Finds a job's spooled files in two steps that share no state: RequestRoot settles the directory,
 * and Paths probes it for numbered files. RequestRoot reads each candidate configuration file
 * through ReadBounded and passes the text to RequestRootIn. Failures surface as an empty string or
 * list, not as an error.
 */
#include "SpoolDocuments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace SpoolDocuments {

namespace {

// At most kMaxConfBytes of a file, or "" when it cannot be read.
std::string ReadBounded(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[16384];
  while (text.size() < kMaxConfBytes) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // Short reads can leave the size off a chunk boundary, so the last append may overshoot the
  // bound.
  if (text.size() > kMaxConfBytes) text.resize(kMaxConfBytes);
  return text;
}

}  // namespace

std::string RequestRootIn(const std::string& confText) {
  std::istringstream lines(confText);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 11, "RequestRoot") != 0) continue;
    const size_t value = line.find_first_not_of(" \t", start + 11);
    // "RequestRootX" is another directive; the value follows white space.
    if (value == std::string::npos || value == start + 11) continue;
    // The value starts before this point, so `end` is always found. For "RequestRoot /a \r", value
    // is 12 and end is 13, giving "/a".
    const size_t end = line.find_last_not_of(" \t\r");
    return line.substr(value, end + 1 - value);
  }
  return "";
}

std::string RequestRoot(const char* requestRootVariable, const char* serverRootVariable) {
  if (requestRootVariable != nullptr && requestRootVariable[0] == '/') return requestRootVariable;
  const std::string serverRoot = serverRootVariable != nullptr && serverRootVariable[0] == '/'
                                     ? serverRootVariable
                                     : "/etc/cups";
  for (const char* name : {"/cups-files.conf", "/cupsd.conf"}) {
    const std::string root = RequestRootIn(ReadBounded(serverRoot + name));
    // A relative path counts as no answer, so the next file is tried.
    if (!root.empty() && root[0] == '/') return root;
  }
  return "/var/spool/cups";
}

std::vector<std::string> Paths(const std::string& requestRoot, int jobId) {
  std::vector<std::string> paths;
  if (jobId < 1) return paths;
  for (int document = 1; document <= kMaxDocuments; ++document) {
    char name[64];
    // The widths are minimums: job 7 gives "/d00007-001", while job 123456 keeps all six digits.
    snprintf(name, sizeof name, "/d%05d-%03d", jobId, document);
    const std::string path = requestRoot + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) break;
    paths.push_back(path);
  }
  return paths;
}

}  // namespace SpoolDocuments
