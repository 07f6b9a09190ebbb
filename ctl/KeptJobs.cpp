/*
 * Reads a file of fixed-size job records from start to end and turns each into a state and a list
 * of fields. Read holds the file in a Descriptor, so every return closes it, and uses ReadFull to
 * tell a whole record from one cut short. Count and Oldest scan the resulting list, and Describe
 * turns one record into a line for display with the names from FieldName.
 */
#include "KeptJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Descriptor.h"
#include "Failure.h"
#include "JobLog.h"
#include "Split.h"

namespace {

using kvctl::Descriptor;

// Reads up to `size` bytes; fewer only at end of file. Returns -1 on error.
ssize_t ReadFull(int fd, char* buffer, size_t size) {
  // A single read may return less than was asked for before the end of the file. Without adding up
  // the pieces, Read would take such a part for a record cut short.
  size_t total = 0;
  while (total < size) {
    const ssize_t got = read(fd, buffer + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

// Control bytes as \xNN, so that a damaged record cannot upset a terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable, while an escape byte
    // becomes \x1b.
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

time_t BirthTime(int fd) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) != 0) return 0;
  // The call can succeed without a birth time; the mask tells whether the field was filled in.
  if ((status.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<time_t>(status.stx_btime.tv_sec);
}

}  // namespace

size_t KeptJobs::File::Count(State state) const {
  size_t count = 0;
  for (const Job& job : jobs)
    if (job.state == state) ++count;
  return count;
}

const KeptJobs::Job* KeptJobs::File::Oldest() const {
  for (const Job& job : jobs)
    if (job.state == State::kWaiting) return &job;
  return nullptr;
}

KeptJobs::File KeptJobs::Read(const std::string& path, bool allDamaged) {
  File file;
  file.path = path;
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) {
    if (errno != ENOENT) {
      file.exists = true;
      file.error = path + ": " + kvctl::ErrnoText("open", "KeptJobs::Read");
    }
    return file;
  }
  file.exists = true;
  file.created = BirthTime(fd.fd);
  JobLog::Record record;
  for (size_t index = 1;; ++index) {
    const ssize_t got = ReadFull(fd.fd, reinterpret_cast<char*>(&record), sizeof record);
    if (got < 0) {
      file.error = path + ": " + kvctl::ErrnoText("read", "KeptJobs::Read");
      return file;
    }
    // At a clean end got is 0 and so is trailingBytes. With 2049-byte records, a file of 5000
    // bytes gives two records and 902 trailing bytes.
    if (got < static_cast<ssize_t>(sizeof record)) {
      file.trailingBytes = static_cast<size_t>(got);
      return file;
    }
    Job job;
    job.index = index;
    job.firstByte = record.sent;
    job.state = allDamaged || record.sent > 1 ? State::kDamaged
                : record.sent == 1            ? State::kSent
                                              : State::kWaiting;
    std::string text = JobLog::Text(record);
    // Removed before the split, so that the last field does not carry the line feed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    job.fields = kvlib::algorithm::Split(text, '\t');
    file.jobs.push_back(job);
  }
}

std::string KeptJobs::FieldName(size_t position) {
  static const char* const kNames[] = {"job",    "user", "printer", "pages",
                                       "copies", "host", "title"};
  if (position >= 1 && position <= 7) return kNames[position - 1];
  return "field" + std::to_string(position);
}

std::string KeptJobs::Describe(const Job& job) {
  std::string text;
  for (size_t i = 0; i < job.fields.size(); ++i) {
    // The usual ACC is left out, but any other first field is shown as field0, which makes an odd
    // record stand out.
    if (i == 0 && job.fields[0] == "ACC") continue;
    if (!text.empty()) text += ' ';
    text += (i == 0 ? "field0" : FieldName(i)) + "=" + Printable(job.fields[i]);
  }
  return text;
}
