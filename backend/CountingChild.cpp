/*
 * Forks a child that runs the given count under resource limits and sends the result back as one
 * line of text, while the parent polls the pipe and the watched descriptor together. Encode runs
 * on the child's side and Decode on the parent's, so both must agree on field order and bounds.
 * Run uses a record only after the pipe has closed, the child is reaped and its exit status is 0.
 * Paths that give up earlier kill and reap the child first, then look for a cancellation that
 * arrived meanwhile.
 */
#include "CountingChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "count/StreamCount.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature, tested in a nested
// #if because a preprocessor without it could not parse the call.
#define KV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED_BUILD 1
#endif
#endif

namespace {

// The child's exit statuses that are not a count.
const int kChildThrew = 3;
const int kChildOutOfMemory = 4;
const int kChildWriteFailed = 5;

// The highest format number Decode accepts: a format added after kSpl2 must move this bound, or
// its records are refused.
const int kLastFormat = static_cast<int>(PageCounter::Format::kSpl2);

// Changes the calling process, so it is called only after the fork; the parent's own limits stay
// as they were.
void Limit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit limit = {soft, hard};
  // Best effort: a limit that cannot be set leaves the parent's clock.
  setrlimit(resource, &limit);
}

// In the child: limits, the count, the record, the end. Never returns.
[[noreturn]] void Child(const std::function<PageCounter::Result()>& count,
                        const CountingChild::Limits& limits, int out) {
  Limit(RLIMIT_CORE, 0, 0);
  // SIGXCPU at the soft limit, SIGKILL a second later if it is ignored.
  Limit(RLIMIT_CPU, static_cast<rlim_t>(limits.cpuSeconds),
        static_cast<rlim_t>(limits.cpuSeconds) + 1);
  if (CountingChild::LimitsAddressSpace()) {
    // MiB to bytes: 2048 << 20 is 2147483648. An allocation beyond it fails as std::bad_alloc,
    // which is caught below and gets its own exit status.
    const rlim_t bytes = static_cast<rlim_t>(limits.addressMiB) << 20;
    Limit(RLIMIT_AS, bytes, bytes);
  }
  int status = 0;
  // No exception may leave this function: it would unwind into the child's copy of the caller's
  // stack, and two processes would carry on with the job.
  try {
    const std::string record = CountingChild::Encode(count());
    size_t written = 0;
    while (written < record.size()) {
      const ssize_t n = write(out, record.data() + written, record.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = kChildWriteFailed;
        break;
      }
      written += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    status = kChildOutOfMemory;
  } catch (...) {
    status = kChildThrew;
  }
  // Not exit(): that would run the parent's atexit handlers and flush stdio buffers copied by the
  // fork, so their text could appear twice.
  _exit(status);
}

// A child that has already ended keeps its pid until it is waited for, so the signal cannot reach
// an unrelated process.
void KillAndReap(pid_t child, int* status) {
  kill(child, SIGKILL);
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

// What an ended child's status says, for CUPS's log; "" for a clean exit.
std::string Ending(int status, const CountingChild::Limits& limits) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    // The soft CPU limit sends SIGXCPU and the hard one SIGKILL, so both are reported as the CPU
    // limit. Run's own kills never come here; those paths write their own reason.
    if (number == SIGXCPU || number == SIGKILL)
      return "a contagem passou do limite de " + std::to_string(limits.cpuSeconds) +
             " s de CPU (sinal " + std::to_string(number) + ")";
    return "a contagem terminou pelo sinal " + std::to_string(number) + " (" + strsignal(number) +
           ")";
  }
  if (!WIFEXITED(status)) return "a contagem terminou de modo desconhecido";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "";
    case kChildOutOfMemory:
      return "a contagem passou do limite de " + std::to_string(limits.addressMiB) +
             " MiB de memória";
    default:
      return "a contagem saiu com o código " + std::to_string(WEXITSTATUS(status));
  }
}

// After the child is reaped its SIGCHLD waits in the watched descriptor (it
// is queued before the child can be reaped): taken now, it cannot pass for
// a cancellation in a later wait on that descriptor. A cancellation that
// came with it still counts. True when one did.
bool Drain(int watchFd, const std::function<bool()>& cancelled) {
  if (watchFd < 0) return false;
  struct pollfd wait = {watchFd, POLLIN, 0};
  // A timeout of 0 only looks, without waiting, and cancelled() is asked only when there is
  // something to read.
  return poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) && cancelled();
}

}  // namespace

bool CountingChild::LimitsAddressSpace() {
#ifdef KV_SANITIZED_BUILD
  return false;
#else
  return true;
#endif
}

std::string CountingChild::Encode(const PageCounter::Result& result) {
  char head[128];
  // With 64-bit longs this takes at most 63 characters, so nothing is cut. Values are not checked
  // here: copies of 0 would be written, then refused by Decode.
  snprintf(head, sizeof head, "KVC1 %d %ld %ld %d %d ", static_cast<int>(result.format),
           result.pages, result.copies, result.copiesInStream ? 1 : 0, result.pjl ? 1 : 0);
  std::string record = head;
  for (char c : result.why) {
    // The reason stops at 511 bytes in all, leaving room for the newline within kMaxRecord.
    if (record.size() + 1 >= kMaxRecord) break;
    record += c == '\n' || c == '\r' ? ' ' : c;
  }
  return record + "\n";
}

bool CountingChild::Decode(const std::string& record, PageCounter::Result& result) {
  // The single newline must be the last byte, which also proves the record complete: a child that
  // died halfway through writing leaves none.
  if (record.size() > kMaxRecord || record.empty() || record.back() != '\n' ||
      record.find('\n') != record.size() - 1 || record.find('\0') != std::string::npos)
    return false;
  // Five numbers after the tag, each a short signed decimal followed by one
  // space; the rest of the line is the reason.
  if (record.compare(0, 5, "KVC1 ") != 0) return false;
  long fields[5];
  size_t at = 5;
  for (long& field : fields) {
    const size_t space = record.find(' ', at);
    // Seven characters hold at most 9999999, so strtol below cannot overflow.
    if (space == std::string::npos || space == at || space - at > 7) return false;
    const std::string text = record.substr(at, space - at);
    // strtol alone would also take a plus sign or leading blanks; here a minus may stand only in
    // front.
    if (text.find_first_not_of("-0123456789") != std::string::npos ||
        text.find('-', 1) != std::string::npos || text == "-")
      return false;
    field = strtol(text.c_str(), nullptr, 10);
    at = space + 1;
  }
  const long format = fields[0], pages = fields[1], copies = fields[2];
  const long inStream = fields[3], pjl = fields[4];
  if (format < 0 || format > kLastFormat || pages < -1 || pages > kMaxPages || copies < 1 ||
      copies > kMaxCopies || (inStream != 0 && inStream != 1) || (pjl != 0 && pjl != 1))
    return false;
  // The caller's result is untouched until every check has passed.
  result = PageCounter::Result();
  result.format = static_cast<PageCounter::Format>(format);
  result.pages = pages;
  result.copies = copies;
  result.copiesInStream = inStream == 1;
  result.pjl = pjl == 1;
  result.why = record.substr(at, record.size() - 1 - at);
  return true;
}

CountingChild::Outcome CountingChild::Run(const std::function<PageCounter::Result()>& count,
                                          const Limits& limits, int watchFd,
                                          const std::function<bool()>& cancelled,
                                          PageCounter::Result& result, std::string& why) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    why = std::string("pipe2: ") + strerror(errno);
    return Outcome::kFailed;
  }
  const pid_t child = fork();
  if (child < 0) {
    why = std::string("fork: ") + strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return Outcome::kFailed;
  }
  if (child == 0) {
    close(pipeFds[0]);
    Child(count, limits, pipeFds[1]);
  }
  // Must be closed before reading: read reports the end only when no writer is left, and this copy
  // would keep the loop waiting until the deadline.
  close(pipeFds[1]);
  const int in = pipeFds[0];

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.wallMs);
  std::string record;
  int status = 0;
  for (;;) {
    // Worked out anew on each pass, so interruptions and unrelated signals do not extend the
    // limit.
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd waits[2] = {{in, POLLIN, 0}, {watchFd, POLLIN, 0}};
    const int ready = left > 0 ? poll(waits, watchFd >= 0 ? 2 : 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      KillAndReap(child, &status);
      close(in);
      if (Drain(watchFd, cancelled)) return Outcome::kCancelled;
      why = ready < 0
                ? std::string("poll: ") + strerror(errno)
                : "a contagem passou do limite de " + std::to_string(limits.wallMs / 1000) + " s";
      return Outcome::kFailed;
    }
    // Looked at before the pipe, so a cancellation wins over an answer that arrives at the same
    // moment.
    if (watchFd >= 0 && (waits[1].revents & POLLIN) && cancelled()) {
      KillAndReap(child, &status);
      close(in);
      return Outcome::kCancelled;
    }
    // When the writer closes with nothing left to read, poll may report POLLHUP without POLLIN;
    // ignoring it would make this loop spin.
    if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // One byte more than a record may have, so an overlong answer is noticed instead of being cut
    // to a valid length.
    char chunk[kMaxRecord + 1];
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) record.append(chunk, static_cast<size_t>(n));
    if (record.size() > kMaxRecord) {
      KillAndReap(child, &status);
      close(in);
      if (Drain(watchFd, cancelled)) return Outcome::kCancelled;
      why = "a contagem respondeu com um registro longo demais";
      return Outcome::kFailed;
    }
    if (n <= 0) break;
  }
  close(in);
  // The only writer is gone: the child has ended or is ending.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (Drain(watchFd, cancelled)) return Outcome::kCancelled;
  why = Ending(status, limits);
  if (!why.empty()) return Outcome::kFailed;
  if (!Decode(record, result)) {
    why = "a contagem respondeu com um registro ilegível";
    return Outcome::kFailed;
  }
  return Outcome::kCounted;
}
