// kvbench: the measuring side of scripts/bench.sh. Plays several printing
// hooks at once against a relay (the agent or kvfloor) and reports latency
// percentiles and throughput; writes the jobs file the agent replays at
// start; and clocks a replay until its jobs file is gone. Plain POSIX, so it
// shares nothing with what it measures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Thread.h"  // kThreadStackSize only

// Takes a mode word in main and hands the rest of the command line to one function per mode, whose
// return value becomes the exit status. A load run keeps its settings and stop conditions in a
// single Load that its threads share, while each thread gathers results in a Hook of its own;
// RunLoad reads those back once the threads are joined. Latencies are whole microseconds from the
// steady clock, and Percentile needs them sorted and not empty, so load and stats both test for
// emptiness and sort first. The other two modes write a jobs file and time its removal, sharing no
// state with a load run.
extern char** environ;

namespace {

const char kHelp[] =
    "Usage: kvbench load [OPTION]... [FIELD]...\n"
    "       kvbench stats FILE...\n"
    "       kvbench jobs-file FILE COUNT\n"
    "       kvbench await-gone FILE [--timeout-s S] -- COMMAND [ARG]...\n"
    "\n"
    "load: HOOKS threads each loop connect, send one request, read the reply up\n"
    "to its line feed, close; each job is timed from connect to the reply's line\n"
    "feed; a reply other than status 0 fails the run, as a job that was not\n"
    "accounted took another path. Jobs started during the warm-up are not\n"
    "counted. The request is the FIELDs joined by tabs with a line feed\n"
    "(default: ACC 101 bench laser-1 1 1 HOSTNAME). Prints one line:\n"
    "  hooks=N jobs=J seconds=S p50_us=.. p99_us=.. max_us=.. jobs_per_s=..\n"
    "  warmup_jobs=W (W: the uncounted jobs of the warm-up)\n"
    "  --port P          the relay's port on 127.0.0.1 (default 7002)\n"
    "  --hooks N         concurrent hooks (default 1)\n"
    "  --seconds S       measure for S seconds after the warm-up (default 5)\n"
    "  --jobs N          instead: measure until N jobs are done in all\n"
    "  --warmup-ms MS    warm-up, not counted (default 500)\n"
    "  --samples FILE    append every counted latency (us, one a line) to FILE\n"
    "  --timeout-ms MS   longest a job may take before the run fails (10000)\n"
    "stats: pooled count, median, 99th percentile and maximum of sample FILEs.\n"
    "jobs-file: writes COUNT unsent records (2049 bytes: sent flag 0, then an\n"
    "  ACC request NUL-padded) to FILE, mode 0600, replacing it.\n"
    "await-gone: starts COMMAND and prints 'seconds=S', the time from its start\n"
    "  until FILE (which must exist) is deleted, then waits for COMMAND to end.\n"
    "  Fails after --timeout-s (default 120).\n"
    "Percentiles are nearest rank. Exit status: 0 done, 1 failed, 2 usage.\n";

using Clock = std::chrono::steady_clock;

long long Microseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Accepts the text only when all of it is a number within low..high: "12x", an empty string and an
// overflowing number are refused. errno is cleared first because strtol sets it on overflow but
// does not reset it on success. On false, value keeps what it had, so a caller's default survives.
bool ParseLong(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  if (errno != 0 || *text == '\0' || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

int Usage(const std::string& error) {
  fprintf(stderr, "kvbench: %s\nTry 'kvbench --help'.\n", error.c_str());
  return 2;
}

// The buffer starts zeroed and its last byte is held back from gethostname, so a cut-off name is
// still terminated; if the call fails the result is an empty string.
std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

long long Percentile(const std::vector<long long>& sorted, int percent) {
  // Adding 99 before dividing by 100 rounds the rank up. With 250 samples the 99th percentile is
  // (24750 + 99) / 100 = rank 248, which is index 247; with 10 samples it is rank 10, the maximum.
  size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;
  if (rank == 0) rank = 1;
  return sorted[rank - 1];
}

// ---- load -------------------------------------------------------------

struct Load {
  int port = 7002;
  long hooks = 1;
  long seconds = 5;
  long jobs = 0;  // 0: time-based
  long warmupMs = 500;
  long timeoutMs = 10000;
  std::string samples;
  std::string request;

  // Both ends of the window are written before the first thread is created and not changed
  // afterwards, so the hooks read them without a lock.
  Clock::time_point measureFrom;
  Clock::time_point measureUntil;          // time-based runs
  // May end up above jobs, as a hook that finds the quota used up has already added its own 1.
  std::atomic<long> claimed{0};            // count-based runs: jobs taken
  std::atomic<bool> failed{false};
  // A plain string, so it is written only by the thread that wins failureSet and read after the
  // join.
  std::string failure;                     // the first failure, set once
  std::atomic<bool> failureSet{false};
};

// Written by one thread during the run and read by RunLoad after the join, which is why nothing in
// it is atomic.
struct Hook {
  Load* load = nullptr;
  std::vector<long long> latencies;  // counted jobs, us
  long warmupJobs = 0;               // jobs done during the warm-up
  Clock::time_point lastEnd;
};

// Several hooks can fail at about the same moment. The compare-exchange lets one of them store its
// text and the rest just raise failed, which makes the other hooks stop before their next job.
void Fail(Load& load, const std::string& what) {
  bool expected = false;
  if (load.failureSet.compare_exchange_strong(expected, true)) load.failure = what;
  load.failed = true;
}

// One job on a new connection; false (and the run failed) when no reply.
bool OneJob(Load& load, const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(load, std::string("socket: ") + strerror(errno));
    return false;
  }
  // A relay that stops answering fails the run instead of hanging it.
  timeval limit{load.timeoutMs / 1000, (load.timeoutMs % 1000) * 1000};
  // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It is set
  // before connect because on Linux the send timeout bounds connecting as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  // Sends small requests at once; Nagle's algorithm could otherwise hold them back and add its own
  // delay to the latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool replied = false;
  std::string error;
  // MSG_NOSIGNAL makes a relay that has already closed show up as a send error here, instead of a
  // SIGPIPE that would end the whole process.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connect: ") + strerror(errno);
  } else if (send(fd, load.request.data(), load.request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(load.request.size())) {
    error = std::string("send: ") + strerror(errno);
  } else {
    std::string reply;
    char chunk[512];
    for (;;) {
      // A reply may arrive in pieces, so chunks are gathered until a line feed turns up. An
      // expired timeout comes out of here as a negative count, and is reported like other receive
      // errors.
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero means the relay closed before sending a line feed, even if part of a line had come
        // in.
        error = n == 0 ? "the relay closed without a reply" : std::string("recv: ") + strerror(errno);
        break;
      }
      reply.append(chunk, static_cast<size_t>(n));
      if (reply.find('\n') != std::string::npos) {
        // Only accounted jobs count: a relay that answers status 3 (its
        // server out of reach) takes another, shorter path.
        replied = reply.compare(0, 2, "0\t") == 0;
        if (!replied) error = "a reply other than status 0: " + reply.substr(0, reply.find('\n'));
        break;
      }
    }
  }
  // Each path after a successful socket call comes through here, so the descriptor is released
  // once per job. The error text was built earlier, as close may change errno.
  close(fd);
  if (!replied) Fail(load, error);
  return replied;
}

// Body of one hook thread: it starts its next job only when the last has ended, so at most as many
// jobs are in flight as there are hooks.
void* RunHook(void* arg) {
  Hook& hook = *static_cast<Hook*>(arg);
  Load& load = *hook.load;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(load.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (!load.failed) {
    const Clock::time_point start = Clock::now();
    // The start time alone decides whether a job counts. With a 500 ms warm-up, one started at 499
    // ms and finished at 503 ms is a warm-up job and leaves no latency.
    const bool counted = start >= load.measureFrom;
    if (counted) {
      // Tested before a job and not after it, so one begun just inside the window runs to its end
      // and is counted.
      if (load.jobs == 0 && start >= load.measureUntil) break;
      // fetch_add returns the count before the addition, so with --jobs 3 the claims 0, 1 and 2 go
      // ahead and later ones stop. Claiming before the job starts keeps several hooks from
      // overshooting the total.
      if (load.jobs > 0 && load.claimed.fetch_add(1) >= load.jobs) break;
    }
    if (!OneJob(load, address)) break;
    const Clock::time_point end = Clock::now();
    if (counted) {
      hook.latencies.push_back(Microseconds(end - start));
      hook.lastEnd = end;
    } else {
      ++hook.warmupJobs;
    }
  }
  return nullptr;
}

int RunLoad(int argc, char** argv) {
  Load load;
  std::vector<std::string> fields;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Words without a leading "--" become request fields in the order given, and may stand between
    // options.
    if (arg.compare(0, 2, "--") != 0) {
      fields.push_back(arg);
      continue;
    }
    // Every load option takes a value, so one at the end of the line is a usage error.
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const char* value = argv[++i];
    long number = 0;
    if (arg == "--samples") {
      load.samples = value;
      continue;
    }
    // A known option whose value is out of range fails its own test and all the later ones, so it
    // ends in the same final branch as an unknown option.
    if (arg == "--port" && ParseLong(value, 1, 65535, number)) {
      load.port = static_cast<int>(number);
    } else if (arg == "--hooks" && ParseLong(value, 1, 256, number)) {
      load.hooks = number;
    } else if (arg == "--seconds" && ParseLong(value, 1, 3600, number)) {
      load.seconds = number;
    } else if (arg == "--jobs" && ParseLong(value, 1, 100000000, number)) {
      load.jobs = number;
    } else if (arg == "--warmup-ms" && ParseLong(value, 0, 600000, number)) {
      load.warmupMs = number;
    } else if (arg == "--timeout-ms" && ParseLong(value, 1, 600000, number)) {
      load.timeoutMs = number;
    } else {
      return Usage("bad option or value: " + arg + " " + value);
    }
  }
  if (fields.empty()) fields = {"ACC", "101", "bench", "laser-1", "1", "1", HostName()};
  // Puts a tab before each field but the first: ACC and 101 become "ACC<tab>101".
  for (size_t i = 0; i < fields.size(); ++i) load.request += (i ? "\t" : "") + fields[i];
  load.request += '\n';

  // Sized once before any thread starts and not resized, because each thread holds a pointer to
  // its element.
  std::vector<Hook> hooks(static_cast<size_t>(load.hooks));
  std::vector<pthread_t> threads(hooks.size());
  const Clock::time_point begin = Clock::now();
  // With the defaults the window opens 0.5 s after begin and closes at 5.5 s. All hooks are judged
  // against these same two instants, however late their thread got going.
  load.measureFrom = begin + std::chrono::milliseconds(load.warmupMs);
  load.measureUntil = load.measureFrom + std::chrono::seconds(load.seconds);
  for (size_t i = 0; i < hooks.size(); ++i) {
    hooks[i].load = &load;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStackSize);
    // pthread_create returns its error number and does not set errno, hence strerror(result)
    // below.
    const int result = pthread_create(&threads[i], &attributes, RunHook, &hooks[i]);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
      fprintf(stderr, "kvbench: pthread_create: %s\n", strerror(result));
      return 1;
    }
  }
  // After the joins no hook is running, so the failure text and the hooks' results can be read
  // without synchronisation.
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  if (load.failed) {
    fprintf(stderr, "kvbench: a job failed: %s\n", load.failure.c_str());
    return 1;
  }

  std::vector<long long> all;
  long warmupJobs = 0;
  Clock::time_point lastEnd = load.measureFrom;
  for (const Hook& hook : hooks) {
    warmupJobs += hook.warmupJobs;
    all.insert(all.end(), hook.latencies.begin(), hook.latencies.end());
    // A hook that counted no job has no end time to offer, so it is left out of the maximum.
    if (!hook.latencies.empty()) lastEnd = std::max(lastEnd, hook.lastEnd);
  }
  // Possible when the last warm-up job outlasts the window. Percentile and all.back() need at
  // least one element.
  if (all.empty()) {
    fprintf(stderr, "kvbench: no job was counted\n");
    return 1;
  }
  if (!load.samples.empty()) {
    // Opened for appending, so repeated runs gather in one file that the stats mode can pool. A
    // failed open also shows in the stream state tested after the loop.
    std::ofstream out(load.samples, std::ios::app);
    for (long long us : all) out << us << '\n';
    if (!out) {
      fprintf(stderr, "kvbench: cannot write %s\n", load.samples.c_str());
      return 1;
    }
  }
  // Time-based: the window jobs were started in; count-based: until the
  // last counted job ended.
  const double seconds =
      load.jobs == 0 ? static_cast<double>(load.seconds)
                     : static_cast<double>(Microseconds(lastEnd - load.measureFrom)) / 1e6;
  // Needed by Percentile, and it puts the maximum last. The samples file has been written by now,
  // so its lines stay grouped by hook.
  std::sort(all.begin(), all.end());
  printf(
      "hooks=%ld jobs=%zu seconds=%.3f p50_us=%lld p99_us=%lld max_us=%lld jobs_per_s=%.1f "
      "warmup_jobs=%ld\n",
      load.hooks, all.size(), seconds, Percentile(all, 50), Percentile(all, 99), all.back(),
      static_cast<double>(all.size()) / seconds, warmupJobs);
  return 0;
}

// ---- stats ------------------------------------------------------------

int RunStats(int argc, char** argv) {
  if (argc < 3) return Usage("stats needs sample files");
  std::vector<long long> all;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      fprintf(stderr, "kvbench: cannot read %s\n", argv[i]);
      return 1;
    }
    // Takes numbers parted by white space, the form --samples writes, and ends at the first text
    // that is not a number.
    for (long long us; in >> us;) all.push_back(us);
  }
  if (all.empty()) {
    fprintf(stderr, "kvbench: no samples\n");
    return 1;
  }
  // The raw samples of all files are sorted together, since percentiles of separate runs cannot be
  // averaged into a pooled one.
  std::sort(all.begin(), all.end());
  printf("jobs=%zu p50_us=%lld p99_us=%lld max_us=%lld\n", all.size(), Percentile(all, 50),
         Percentile(all, 99), all.back());
  return 0;
}

// ---- jobs-file --------------------------------------------------------

int RunJobsFile(int argc, char** argv) {
  long count = 0;
  if (argc != 4 || !ParseLong(argv[3], 1, 10000000, count))
    return Usage("jobs-file needs FILE and a COUNT from 1");
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "kvbench: open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  const std::string host = HostName();
  std::string records;
  for (long i = 0; i < count; ++i) {
    std::string record(2049, '\0');  // byte 0: not sent; the text NUL-padded
    // Job numbers count up from 1000, so a COUNT of 3 gives 1000, 1001 and 1002, and no two
    // records share one.
    const std::string text =
        "ACC\t" + std::to_string(1000 + i) + "\tbench\tlaser-1\t1\t1\t" + host + "\n";
    // Replaces as many NULs as the text is long, which keeps the record at 2049 bytes. That holds
    // while the text fits in the 2048 bytes after the flag; the host name is its only part without
    // a fixed or small length, and HOST_NAME_MAX bounds it.
    record.replace(1, text.size(), text);
    records += record;
  }
  const bool written = write(fd, records.data(), records.size()) ==
                       static_cast<ssize_t>(records.size());
  // A short write counts as a failure. The fsync comes before the close so that status 0 is
  // returned only after the records were flushed to the disk.
  if (!written || fsync(fd) != 0 || close(fd) != 0) {
    fprintf(stderr, "kvbench: write %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  return 0;
}

// ---- await-gone -------------------------------------------------------

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int RunAwaitGone(int argc, char** argv) {
  if (argc < 3) return Usage("await-gone needs a FILE");
  const std::string path = argv[2];
  long timeoutS = 120;
  int i = 3;
  // Reads options up to the "--"; the extra step inside the loop skips the value just parsed.
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) != "--timeout-s" || i + 1 >= argc ||
        !ParseLong(argv[i + 1], 1, 3600, timeoutS))
      return Usage(std::string("bad argument ") + argv[i]);
    ++i;
  }
  // Catches both a missing "--", where i has reached argc, and a "--" with nothing after it.
  if (i + 1 >= argc) return Usage("await-gone needs -- COMMAND");
  // argv ends with a null pointer, so its tail can serve as the command's argument list without
  // copying.
  char** command = argv + i + 1;

  const size_t slash = path.rfind('/');
  // The directory is watched, not the file. Keeping the slash makes "/jobs" give "/" and not an
  // empty name; a bare "jobs" gives ".".
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int watch = inotify_init1(IN_CLOEXEC);
  // The watch is in place before the file is looked for and the command started, so a deletion at
  // any later moment leaves an event queued and cannot be slept through. IN_MOVED_FROM covers a
  // file that is renamed away.
  if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
    fprintf(stderr, "kvbench: inotify on %s: %s\n", directory.c_str(), strerror(errno));
    return 1;
  }
  if (!Exists(path)) {
    fprintf(stderr, "kvbench: %s does not exist\n", path.c_str());
    return 1;
  }
  // Taken before the spawn, so the command's own start-up is part of the reported time.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(timeoutS);
  pid_t child = -1;
  // posix_spawn does not search PATH, so COMMAND has to be given as a path. It returns the error
  // number directly.
  const int spawned = posix_spawn(&child, command[0], nullptr, nullptr, command, environ);
  if (spawned != 0) {
    fprintf(stderr, "kvbench: cannot run %s: %s\n", command[0], strerror(spawned));
    return 1;
  }
  // Woken by each deletion or rename in the directory, never by a timer.
  while (Exists(path)) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{watch, POLLIN, 0};
    // The wait is recomputed each round, as other files in the directory may wake it too. Once no
    // time is left poll is skipped and the round is treated as a timeout.
    const int n = left <= 0 ? 0 : poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "kvbench: %s still there after %ld s\n", path.c_str(), timeoutS);
      // The command is killed and reaped here so that it does not outlive the failed measurement.
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 1;
    }
    char events[4096];
    // Empties the queue, or poll would return at once for the same events. Their content is not
    // examined: the loop's own look at the path decides.
    if (read(watch, events, sizeof events) < 0 && errno != EINTR) {
      fprintf(stderr, "kvbench: read inotify: %s\n", strerror(errno));
      return 1;
    }
  }
  // Read before waiting for the command, so the time it takes to end after deleting the file is
  // not counted.
  const double seconds = static_cast<double>(Microseconds(Clock::now() - start)) / 1e6;
  int status = 0;
  waitpid(child, &status, 0);
  printf("seconds=%.6f\n", seconds);
  // The time is printed even when the command ended badly, but the exit status is then 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "kvbench: %s did not end with status 0\n", command[0]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--help") {
    fputs(kHelp, stdout);
    return 0;
  }
  if (mode == "load") return RunLoad(argc, argv);
  if (mode == "stats") return RunStats(argc, argv);
  if (mode == "jobs-file") return RunJobsFile(argc, argv);
  if (mode == "await-gone") return RunAwaitGone(argc, argv);
  return Usage(mode.empty() ? "no mode given" : "unknown mode " + mode);
}
