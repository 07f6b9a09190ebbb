#include "Ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Error.h"

namespace {

struct Entry {
  std::string uuid;
  time_t when = 0;
  AgentLink::Verdict verdict;
};

bool ParseLine(const std::string& line, Entry& entry) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 5 || fields[0].empty()) return false;
  char* end = nullptr;
  entry.uuid = fields[0];
  entry.when = static_cast<time_t>(strtoll(fields[1].c_str(), &end, 10));
  if (*end != '\0') return false;
  entry.verdict.status = strtol(fields[2].c_str(), &end, 10);
  if (*end != '\0') return false;
  entry.verdict.jobId = strtol(fields[3].c_str(), &end, 10);
  if (*end != '\0') return false;
  entry.verdict.message = fields[4];
  return true;
}

std::vector<Entry> ReadEntries(const std::string& path) {
  std::vector<Entry> entries;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    Entry entry;
    if (ParseLine(line, entry)) entries.push_back(entry);
  }
  return entries;
}

// A descriptor closed on every path.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

void WriteAll(int fd, const std::string& bytes, const std::string& tempPath) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error* error = new Error(1, "write", "Ledger::Record");
      unlink(tempPath.c_str());
      throw error;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool Ledger::Find(const std::string& uuid, time_t now, AgentLink::Verdict& verdict) const {
  if (uuid.empty()) return false;
  for (const Entry& entry : ReadEntries(path_)) {
    if (entry.uuid == uuid && now - entry.when <= kMaxAge) {
      verdict = entry.verdict;
      return true;
    }
  }
  return false;
}

void Ledger::Record(const std::string& uuid, const AgentLink::Verdict& verdict, time_t now) {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path_.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw new Error(1, "mkdir", "Ledger::Record");
  }
  const std::string lockPath = path_ + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) throw new Error(1, "open", "Ledger::Record");
  while (flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throw new Error(1, "flock", "Ledger::Record");

  std::ostringstream text;
  for (const Entry& entry : ReadEntries(path_))
    if (entry.uuid != uuid && now - entry.when <= kMaxAge)
      text << entry.uuid << '\t' << entry.when << '\t' << entry.verdict.status << '\t'
           << entry.verdict.jobId << '\t' << entry.verdict.message << '\n';
  text << AgentLink::Clean(uuid) << '\t' << now << '\t' << verdict.status << '\t' << verdict.jobId
       << '\t' << AgentLink::Clean(verdict.message) << '\n';

  const std::string tempPath = path_ + ".new";
  Fd temp(open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (temp.fd < 0) throw new Error(1, "open", "Ledger::Record");
  WriteAll(temp.fd, text.str(), tempPath);
  if (fsync(temp.fd) != 0) {
    Error* error = new Error(1, "fsync", "Ledger::Record");
    unlink(tempPath.c_str());
    throw error;
  }
  if (rename(tempPath.c_str(), path_.c_str()) != 0) {
    Error* error = new Error(1, "rename", "Ledger::Record");
    unlink(tempPath.c_str());
    throw error;
  }
  // The rename is durable only once the directory is: a power cut before
  // that would bring back the old ledger, and a rerun job charged again.
  const std::string directory = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || fsync(dir.fd) != 0) throw new Error(1, "fsync", "Ledger::Record");
}
