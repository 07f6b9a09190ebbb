// The jobs-file reader: a replay over a file of any bytes (every unsent
// record read and marked sent, as the agent does), then one more job saved
// and read back. Damaged records may fail the replay with an Error; when it
// completes, the saved job lands on the 2049-byte grid and is the next
// unsent record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Error.h"
#include "JobLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file in memory for the whole run, rewritten for each input and
  // opened by its path as the real file is.
  static const int fd = memfd_create("jobs.log", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  const std::string job = "ACC\t101\talice\tlaser-1\t3\t1\tws01\n";
  JobLog log;
  try {
    log.Open(path);
    JobLog::Record record;
    size_t replayed = 0;
    while (log.ReadNext(record)) {
      if (record.sent != 0) abort();
      log.SetSent();
      if (++replayed > size / JobLog::kRecordSize) abort();
    }
    if (!JobLog::Fill(record, job)) abort();
    log.Save(record);
    if (lseek(fd, 0, SEEK_END) % JobLog::kRecordSize != 0) abort();
    if (!log.ReadNext(record) || JobLog::Text(record) != job) abort();
    if (log.ReadNext(record)) abort();
  } catch (Error* error) {
    delete error;
  }
  return 0;
}
