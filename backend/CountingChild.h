#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "PageCounter.h"

// Counts a document in a forked child under CPU and memory limits, with a
// wall-clock limit kept by the parent, so that a crafted or damaged document
// can neither hang the job nor take the machine's memory: the counters parse
// whatever a user sent. The child sends its PageCounter::Result back over a
// pipe as one short text record. While it counts, the parent also watches a
// descriptor (the backend's signalfd) and ends the count at once when told
// the job is cancelled. The child is always killed, if still running, and
// reaped before Run returns. One count at a time; used by one thread.
class CountingChild {
 public:
  struct Limits {
    int wallMs = 60000;      // the parent's clock
    int cpuSeconds = 30;     // RLIMIT_CPU
    long addressMiB = 2048;  // RLIMIT_AS, left out under ASan/TSan
  };

  enum class Outcome {
    kCounted,    // `result` is the child's answer (pages may be -1)
    kCancelled,  // the job was cancelled while counting
    kFailed,     // the child died, hit a limit, overran or answered badly
  };

  // Runs `count` in a child. Whenever `watchFd` (not -1) is readable,
  // `cancelled()` is asked; true ends the count as kCancelled. On kFailed,
  // `why` says what happened, for CUPS's log. Once the child is reaped, a
  // readable `watchFd` is asked once more, so that the child's own SIGCHLD
  // is taken here and not mistaken later for a cancellation.
  static Outcome Run(const std::function<PageCounter::Result()>& count, const Limits& limits,
                     int watchFd, const std::function<bool()>& cancelled,
                     PageCounter::Result& result, std::string& why);

  // Whether this build can limit the child's address space: the sanitizers
  // reserve terabytes of shadow memory at start, so under ASan or TSan an
  // RLIMIT_AS would make every count fail instead of bounding it.
  static bool LimitsAddressSpace();

  // The record: "KVC1 <format> <pages> <copies> <copiesInStream> <pjl>
  // <why>\n", at most kMaxRecord bytes. Decode returns false on anything
  // else, or on values outside their bounds.
  static constexpr size_t kMaxRecord = 512;
  static std::string Encode(const PageCounter::Result& result);
  static bool Decode(const std::string& record, PageCounter::Result& result);
};
