// The backend's own small parsers of outside text: the job's options
// argument (number-up, page-ranges, page-set), the counting child's record,
// and the queue's PPD keyword for copies. The input is split at its first
// NUL: options before it, a record after it (also written as a PPD). The
// printed pages never exceed the document's pages, and a record read back
// encodes to the same fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ChargedCopies.h"
#include "CountingChild.h"
#include "JobOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string options = input.substr(0, nul);
  const std::string record = nul == std::string::npos ? "" : input.substr(nul + 1);

  std::string problems;
  const JobOptions parsed = JobOptions::Parse(options, problems);
  for (long pages : {0L, 1L, 7L, 1000L, 100000L}) {
    const long printed = parsed.PrintedPages(pages);
    if (printed < 0 || printed > pages) abort();
  }
  parsed.Describe();

  PageCounter::Result result;
  if (CountingChild::Decode(record, result)) {
    PageCounter::Result again;
    if (!CountingChild::Decode(CountingChild::Encode(result), again)) abort();
    if (again.pages != result.pages || again.copies != result.copies ||
        again.format != result.format || again.copiesInStream != result.copiesInStream)
      abort();
  }

  static const int fd = memfd_create("queue.ppd", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (!record.empty() && pwrite(fd, record.data(), record.size(), 0) !=
                             static_cast<ssize_t>(record.size()))
    abort();
  std::string why;
  ChargedCopies::FromPpd(path, why);
  return 0;
}
