#pragma once

#include <string>

// A private directory for one benchmark run's files, made with mkdtemp under
// $TMPDIR (or /tmp) and removed with everything in it at the end. The
// benchmarks never touch the machine's /var/log.
class BenchDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  BenchDir();
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Where the directories are made.
  static std::string Parent();
  // The file-system type holding `path` ("ext4", "tmpfs", ... or the magic
  // number in hex): the durable writes mean nothing on tmpfs.
  static std::string FileSystemOf(const std::string& path);

 private:
  std::string path_;
};
