/*
 * Keeps one tab-separated line per job in a text file, with the job's state and verdict under its
 * uuid. Find reads the file without locking; Record holds an exclusive lock while it reads the old
 * lines, drops those no longer needed, adds the new one and renames a complete new file into
 * place. A reader therefore sees the old ledger or the new one, and concurrent recorders do not
 * lose each other's entries. Failures in Record are thrown as pointers to Error.
 */
#include "Ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Error.h"

namespace {

struct Line {
  std::string uuid;
  time_t when = 0;
  Ledger::Entry entry;
};

// The states ParseLine can recognise: one missing here would be written by Format but not read
// back.
const Ledger::State kStates[] = {Ledger::State::kAsked, Ledger::State::kAnswered,
                                 Ledger::State::kWithdrawn};

// Gives at least one field even for an empty line, so ParseLine may look at fields[0]. Empty
// fields count, which keeps a line with an empty message at full length.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

bool Number(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

// The time, status, agent job and message at `at` onwards.
bool ParseVerdict(const std::vector<std::string>& fields, size_t at, Line& line) {
  long long when = 0, status = 0, job = 0;
  // Reads up to fields[at + 3], so the caller checks the count first: 5 fields with `at` 1, 7 with
  // `at` 3.
  if (!Number(fields[at], when) || !Number(fields[at + 1], status) || !Number(fields[at + 2], job))
    return false;
  line.when = static_cast<time_t>(when);
  line.entry.verdict.status = static_cast<long>(status);
  line.entry.verdict.jobId = static_cast<long>(job);
  line.entry.verdict.message = fields[at + 3];
  return true;
}

bool ParseLine(const std::string& text, Line& line) {
  const std::vector<std::string> fields = Fields(text);
  if (fields[0].empty()) return false;
  line.uuid = fields[0];
  if (fields.size() == 5) {
    // A line of the earlier format held answered verdicts only, without
    // the CUPS job.
    line.entry.state = Ledger::State::kAnswered;
    // With job 0, Record does not ask the scheduler about this line; it goes only when its uuid is
    // recorded again or the ledger is full.
    line.entry.cupsJob = 0;
    return ParseVerdict(fields, 1, line);
  }
  if (fields.size() != 7) return false;
  long long cupsJob = 0;
  if (!Number(fields[1], cupsJob) || cupsJob < 0) return false;
  line.entry.cupsJob = static_cast<long>(cupsJob);
  bool named = false;
  for (Ledger::State state : kStates)
    if (fields[2] == Ledger::Name(state)) {
      line.entry.state = state;
      named = true;
    }
  return named && ParseVerdict(fields, 3, line);
}

std::vector<Line> ReadLines(const std::string& path) {
  std::vector<Line> lines;
  std::ifstream file(path);
  std::string text;
  while (std::getline(file, text)) {
    Line line;
    // A line that cannot be parsed is skipped, and so disappears at the next Record. A missing
    // file simply gives no lines.
    if (ParseLine(text, line)) lines.push_back(line);
  }
  return lines;
}

// Writes the seven fields in the order ParseLine expects; the two must change together.
std::string Format(const Line& line) {
  std::ostringstream text;
  text << AgentLink::Clean(line.uuid) << '\t' << line.entry.cupsJob << '\t'
       << Ledger::Name(line.entry.state) << '\t' << line.when << '\t' << line.entry.verdict.status
       << '\t' << line.entry.verdict.jobId << '\t' << AgentLink::Clean(line.entry.verdict.message)
       << '\n';
  return text.str();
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
      // Made before unlink, which can change errno.
      Error* error = new Error(1, "write", "Ledger::Record");
      unlink(tempPath.c_str());
      throw error;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// These words are stored in the file: changing one makes lines already written with it unreadable.
const char* Ledger::Name(State state) {
  switch (state) {
    case State::kAsked:
      return "asked";
    case State::kAnswered:
      return "answered";
    case State::kWithdrawn:
      return "withdrawn";
  }
  return "asked";
}

Ledger::Known Ledger::ControlFiles(const std::string& requestRoot) {
  return [requestRoot](long cupsJob) {
    char name[32];
    // Pads to five digits and lets longer numbers grow: job 42 gives "/c00042", job 123456
    // "/c123456".
    snprintf(name, sizeof name, "/c%05ld", cupsJob);
    struct stat status;
    // Only a file known to be gone lets an entry go.
    return stat((requestRoot + name).c_str(), &status) == 0 || errno != ENOENT;
  };
}

bool Ledger::Find(const std::string& uuid, Entry& entry) const {
  if (uuid.empty()) return false;
  for (const Line& line : ReadLines(path_)) {
    if (line.uuid == uuid) {
      entry = line.entry;
      return true;
    }
  }
  return false;
}

void Ledger::Record(const std::string& uuid, const Entry& entry, time_t now) {
  const size_t slash = path_.rfind('/');
  // Creates only the last directory of the path; those above it must exist. A file directly under
  // the root needs none.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path_.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw new Error(1, "mkdir", "Ledger::Record");
  }
  // The lock is a file of its own because the rename replaces the ledger: a lock on the ledger
  // itself would stay with the old file. Closing the descriptor releases it, also when an Error is
  // thrown.
  const std::string lockPath = path_ + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) throw new Error(1, "open", "Ledger::Record");
  while (flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throw new Error(1, "flock", "Ledger::Record");

  // Oldest first; the entry recorded now goes last.
  std::vector<Line> kept;
  for (const Line& line : ReadLines(path_))
    if (line.uuid != uuid && (line.entry.cupsJob == 0 || schedulerKnows_(line.entry.cupsJob)))
      kept.push_back(line);
  Line recorded;
  recorded.uuid = uuid;
  recorded.when = now;
  recorded.entry = entry;
  kept.push_back(recorded);
  // The oldest go first: with 5 lines and maxEntries 3, writing starts at index 2. The entry just
  // recorded is last, so it stays.
  const size_t first = kept.size() > maxEntries ? kept.size() - maxEntries : 0;
  std::string text;
  for (size_t i = first; i < kept.size(); ++i) text += Format(kept[i]);

  // In the same directory, because rename cannot replace a file across file systems. The fixed
  // name is used only under the lock, and O_TRUNC clears what an interrupted run left.
  const std::string tempPath = path_ + ".new";
  Fd temp(open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (temp.fd < 0) throw new Error(1, "open", "Ledger::Record");
  WriteAll(temp.fd, text, tempPath);
  // The contents must reach the disk before the rename, or a power cut could leave the ledger's
  // name on an empty or partial file.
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
  // By now the new ledger is already in place, so an Error from here does not mean the entry is
  // absent.
  if (dir.fd < 0 || fsync(dir.fd) != 0) throw new Error(1, "fsync", "Ledger::Record");
}
