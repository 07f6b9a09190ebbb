/*
 * Ties a uniquely named directory to an object's lifetime and adds whole-file helpers that report
 * no I/O errors.
 */
#include "TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/kvtest.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) { /* a leftover directory under /tmp is harmless */ }
}

// A missing file reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// False also for a dangling link, as stat follows links.
bool FileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}
