#pragma once

#include <ctime>
#include <string>
#include <vector>

// The jobs the agent keeps offline, read from its jobs file (and the
// damaged-records file) without changing it: 2049-byte records, a first byte
// 0 (waiting) or 1 (sent) and the hook's request up to a NUL. A record whose
// first byte is anything else is damaged: the agent's replay copies such
// records, byte for byte, to the damaged-records file. Any thread.
class KeptJobs {
 public:
  enum class State { kWaiting, kSent, kDamaged };
  struct Job {
    size_t index = 0;  // 1-based position in its file
    State state = State::kWaiting;
    unsigned char firstByte = 0;
    // The request's fields without the final line feed, "ACC" first.
    std::vector<std::string> fields;
  };
  struct File {
    std::string path;
    bool exists = false;
    // Set when the file exists but could not be read: why.
    std::string error;
    std::vector<Job> jobs;
    // Bytes after the last whole record (a record cut short); never replayed.
    size_t trailingBytes = 0;
    // When the file was made: the start of this spell of keeping jobs,
    // since the agent deletes the file once every job in it is sent. 0 when
    // the file system does not tell.
    time_t created = 0;

    size_t Count(State state) const;
    // The first waiting job, the one the replay sends next; null if none.
    const Job* Oldest() const;
  };

  // Reads every record of `path`. A missing file is no error: nothing kept.
  // With `allDamaged` every record counts as damaged, whatever its first byte
  // (the damaged-records file).
  static File Read(const std::string& path, bool allDamaged = false);

  // The field names the printing hook's requests use, in order after "ACC":
  // "job", "user", "printer", "pages", "copies", "host", "title"; then
  // "field8", ... for any further field.
  static std::string FieldName(size_t position);
  // "job=12 user=alice ..." on one line.
  static std::string Describe(const Job& job);
};
