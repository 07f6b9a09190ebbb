#include "CrashRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "WaitForChange.h"
#include "WholeFile.h"

namespace kvcrash {

using kvwatch::WaitForChange;

namespace {

const char kWorkDir[] = "/var/log/crash";
const char kJournal[] = "/var/log/crash/journal";
const char kAgentDir[] = "/var/log/kolvane";
const char kJobsFile[] = "/var/log/kolvane/jobs.log";
constexpr int kServerPort = 7000;
constexpr int kAgentPort = 7002;
// A killed process and the server's last reads of what it sent are a matter
// of milliseconds; this only bounds a fault.
constexpr int kGoneMs = 10000;
// How long a stopped agent may take to end: its own bound on the exchanges
// under way (40 s) and some room.
constexpr int kStopMs = 60000;

// Whether 127.0.0.1:`port` has a listening socket in this network, and how
// many accepted connections wait in its queue (for a listening socket the
// kernel shows that queue as rx_queue).
bool ListenState(int port, unsigned long& waiting) {
  char local[32];
  snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream lines(ReadWholeFile("/proc/net/tcp"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A") {
      waiting = strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
      return true;
    }
  }
  return false;
}

bool Listening(int port) {
  unsigned long waiting = 0;
  return ListenState(port, waiting);
}

// The agent's detached process: our child named kolvaneclient.
pid_t FindAgent() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (struct dirent* entry = readdir(proc)) {
    const long pid = atol(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(kolvaneclient)") == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == getpid())
      found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}

bool JobsFileGone() {
  struct stat info;
  return stat(kJobsFile, &info) != 0;
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace

CrashRun::CrashRun(const CrashOptions& options) : options(options) {}

CrashRun::~CrashRun() {
  if (hooks != nullptr) hooks->Stop();
  delete hooks;
  if (agentPid > 0) {
    kill(agentPid, SIGKILL);
    waitpid(agentPid, nullptr, 0);
  }
  if (agentPidFd >= 0) close(agentPidFd);
  if (serverPid > 0) {
    kill(serverPid, SIGKILL);
    waitpid(serverPid, nullptr, 0);
  }
  if (journalFd >= 0) close(journalFd);
  if (journalRead >= 0) close(journalRead);
}

void CrashRun::Mark(const std::string& line) {
  const std::string text = line + "\n";
  // One write on an O_APPEND descriptor: the line lands whole among the
  // server's.
  if (write(journalFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fprintf(stderr, "kvcrash: journal: %s\n", strerror(errno));
}

void CrashRun::FollowJournal() {
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(journalRead, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    journalTail.append(chunk, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t end; (end = journalTail.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream fields(journalTail.substr(start, end - start));
    std::string what;
    long pid = 0, connection = 0;
    fields >> what >> pid >> connection;
    if (pid != serverPid) continue;
    if (what == "open") openConnections.insert(connection);
    if (what == "closed") openConnections.erase(connection);
  }
  journalTail.erase(0, start);
}

bool CrashRun::ServerIdle() {
  FollowJournal();
  unsigned long waiting = 0;
  return openConnections.empty() && ListenState(kServerPort, waiting) && waiting == 0;
}

void CrashRun::Pause(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool CrashRun::Prepare(std::string& error) {
  // Only the sandbox's private /etc/opt/kolvane, /var/log and ports may be
  // used: its first process is kvsandbox.
  if (ReadWholeFile("/proc/1/comm") != "kvsandbox\n") {
    error = "not inside kvsandbox (run it through scripts/crash-test.sh)";
    return false;
  }
  // The agent detaches from the process that starts it; as subreaper the
  // harness becomes its parent, and so can wait for its end.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    error = std::string("prctl(PR_SET_CHILD_SUBREAPER): ") + strerror(errno);
    return false;
  }
  mkdir(kWorkDir, 0755);
  journalFd = open(kJournal, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  journalRead = open(kJournal, O_RDONLY | O_CLOEXEC);
  if (journalFd < 0 || journalRead < 0) {
    error = std::string("open ") + kJournal + ": " + strerror(errno);
    return false;
  }
  const int config =
      open("/etc/opt/kolvane/client.conf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string text = "server=127.0.0.1\nport=" + std::to_string(kServerPort) + "\n";
  if (config < 0 || write(config, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error = std::string("write /etc/opt/kolvane/client.conf: ") + strerror(errno);
    if (config >= 0) close(config);
    return false;
  }
  close(config);
  return true;
}

bool CrashRun::StartServer(std::string& error) {
  ++serverInstance;
  // Identifiers distinct across the server's lives, so an answer names one job.
  const std::string firstReg = std::to_string(serverInstance * 1000000L + 1);
  const std::string firstJob = std::to_string(serverInstance * 10000000L + 1);
  const std::string port = std::to_string(kServerPort);
  const std::string record = std::string(kWorkDir) + "/server.record";
  const std::string slow = std::to_string(options.lateAnswerMs);
  std::vector<const char*> argv = {options.server.c_str(), "--ready", "--quiet", "--record",
                                   record.c_str(), "--journal", kJournal, "--first-reg-id",
                                   firstReg.c_str(), "--first-job-id", firstJob.c_str()};
  if (options.lateAnswerMs != 0) argv.insert(argv.end(), {"--slow-after-signal", slow.c_str()});
  argv.push_back(port.c_str());
  argv.push_back(nullptr);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    dup2(ready[1], STDOUT_FILENO);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(ready[1]);
  // The readiness line comes once the server listens.
  std::string line;
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  while (line.find('\n') == std::string::npos &&
         poll(&p, 1, static_cast<int>(options.startSeconds * 1000)) > 0 &&
         read(ready[0], &byte, 1) == 1)
    line += byte;
  close(ready[0]);
  serverPid = pid;
  openConnections.clear();
  if (line.find("listening on") == std::string::npos) {
    error = "kvsimserver did not come up: " + line;
    return false;
  }
  Mark("server-start\t" + std::to_string(pid));
  return true;
}

void CrashRun::StopServer(const char* marker) {
  if (serverPid <= 0) return;
  kill(serverPid, SIGKILL);
  while (waitpid(serverPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Written once the server is gone: everything it read is above this line.
  Mark(std::string(marker) + "\t" + std::to_string(serverPid));
  serverPid = -1;
  openConnections.clear();
}

namespace {

// Adds the time since its construction to `total` at the end of a scope.
class Stopwatch {
 public:
  explicit Stopwatch(double& total) : total(total), start(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  double& total;
  const std::chrono::steady_clock::time_point start;
};

}  // namespace

bool CrashRun::StartAgent(std::string& error) {
  Stopwatch watch(startTime);
  ++agentInstance;
  // Before the agent runs: all it sends is read below this line.
  Mark("agent-start\t" + std::to_string(agentInstance));
  const std::string out = std::string(kWorkDir) + "/agent.out";
  const pid_t starter = fork();
  if (starter < 0) {
    error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (starter == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    if (null >= 0) dup2(null, STDIN_FILENO);
    execl(options.agent.c_str(), options.agent.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "kolvaneclient's starting process ended with status " + std::to_string(status);
    return false;
  }
  // Its parent has exited, so the detached agent is ours now.
  agentPid = FindAgent();
  if (agentPid <= 0) {
    error = "the detached kolvaneclient was not found";
    return false;
  }
  agentPidFd = static_cast<int>(syscall(SYS_pidfd_open, agentPid, 0));
  if (agentPidFd < 0) {
    error = std::string("pidfd_open: ") + strerror(errno);
    return false;
  }
  // The listener traces a line right after it starts to listen, so the
  // events log changes once the port is open.
  const auto ended = [this] {
    pollfd p{agentPidFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  const bool up = WaitForChange(
      {kAgentDir}, [&] { return Listening(kAgentPort) || ended(); },
      static_cast<int>(options.startSeconds * 1000));
  if (!up || !Listening(kAgentPort)) {
    error = std::string("kolvaneclient did not listen on 7002") + (ended() ? " (it ended)" : "") +
            "; its events log ends:\n" + Tail(ReadWholeFile("/var/log/kolvane/events_0.log"), 2000);
    return false;
  }
  if (hooks != nullptr) hooks->AgentUp();
  return true;
}

CrashRun::Drain CrashRun::WaitDrained(unsigned stallSeconds) {
  // Progress is anything the server reads or answers: with the hooks
  // stopped, only the agent's replay talks to it.
  const auto journalSize = [] {
    struct stat info;
    return stat(kJournal, &info) == 0 ? static_cast<long>(info.st_size) : -1L;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeLimitSeconds);
  for (;;) {
    const long before = journalSize();
    WaitForChange(
        {kAgentDir, kWorkDir}, [&] { return JobsFileGone() || journalSize() != before; },
        static_cast<int>(stallSeconds * 1000));
    if (JobsFileGone()) return Drain::kDrained;
    if (journalSize() == before) return Drain::kStalled;
    if (std::chrono::steady_clock::now() >= deadline) return Drain::kTimeUp;
  }
}

bool CrashRun::LateAnswer(std::string& error) {
  // A fresh agent whose replay has drained: online, and connected to the
  // server that runs now.
  if (!KillAgent("agent-kill", error) || !StartAgent(error)) return false;
  if (WaitDrained(options.drainSeconds) != Drain::kDrained) {
    printf("kvcrash: late answer: skipped, the agent did not drain its jobs file\n");
    return true;
  }
  const std::string armed = "armed\t" + std::to_string(serverPid) + "\n";
  const auto journalHas = [](const std::string& text, size_t from) {
    return ReadWholeFile(kJournal).find(text, from) != std::string::npos;
  };
  kill(serverPid, SIGUSR1);
  if (!WaitForChange({kWorkDir}, [&] { return journalHas(armed, 0); }, kGoneMs)) {
    error = "kvsimserver did not take SIGUSR1";
    return false;
  }
  const size_t from = ReadWholeFile(kJournal).find(armed);
  const HookOutcome told = hooks->SendOne();
  // The late answer may come after the hook was told; no kill may cut it.
  const bool answered =
      WaitForChange({kWorkDir}, [&] { return journalHas("\nanswered\t", from); },
                    static_cast<int>(options.lateAnswerMs) + kGoneMs);
  printf("kvcrash: late answer: job %ld answered %u ms late%s; the hook was told %s (%ld/%ld)\n",
         told.job, options.lateAnswerMs, answered ? "" : " (no answer seen)", KindName(told.kind),
         told.status, told.id);
  return true;
}

bool CrashRun::Live(std::string& error) {
  if (agentPid <= 0 && !StartAgent(error)) return false;
  const unsigned life =
      options.minUpMs + static_cast<unsigned>(random() % (options.maxUpMs - options.minUpMs + 1));
  if (random() % 100 >= options.serverTogglePercent) {
    Pause(life);
    return true;
  }
  const unsigned at = static_cast<unsigned>(random() % (life + 1));
  Pause(at);
  if (serverPid > 0)
    StopServer("server-crash");
  else if (!StartServer(error))
    return false;
  Pause(life - at);
  return true;
}

bool CrashRun::KillAgent(const char* marker, std::string& error) {
  if (agentPid <= 0) return true;
  Stopwatch watch(killTime);
  const bool term = options.terminate;
  kill(agentPid, term ? SIGTERM : SIGKILL);
  pollfd p{agentPidFd, POLLIN, 0};
  if (poll(&p, 1, term ? kStopMs : kGoneMs) <= 0) {
    error = term ? "kolvaneclient did not end after SIGTERM"
                 : "kolvaneclient did not end after SIGKILL";
    return false;
  }
  int status = 0;
  while (waitpid(agentPid, &status, 0) < 0 && errno == EINTR) {
  }
  if (term && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    stopFailures.push_back("agent #" + std::to_string(agentInstance) +
                           " did not exit 0 after SIGTERM (wait status " + std::to_string(status) +
                           ")");
  // In the stop mode every agent's end is a stop: none may excuse a job
  // charged twice.
  if (term && std::string(marker) == "agent-kill") marker = "agent-term";
  close(agentPidFd);
  agentPidFd = -1;
  agentPid = -1;
  // Bytes the agent sent before it died may still wait for the server's
  // threads; they belong above this agent's kill line.
  if (serverPid > 0 && !WaitForChange(
                           {kWorkDir}, [this] { return ServerIdle(); }, kGoneMs)) {
    error = "the server did not finish with the killed agent's connections";
    return false;
  }
  ledger.AddSnapshot(agentInstance, UnsentJobs(ReadWholeFile(kJobsFile)));
  Mark(std::string(marker) + "\t" + std::to_string(agentInstance));
  return true;
}

int CrashRun::Run() {
  std::string error;
  if (!Prepare(error)) {
    fprintf(stderr, "kvcrash: %s\n", error.c_str());
    return 2;
  }
  unsigned long seed = options.seed;
  if (!options.seedGiven)
    seed = std::random_device()() ^ (static_cast<unsigned long>(time(nullptr)) << 20);
  random.seed(seed);
  printf("kvcrash: seed %lu (replay with --seed %lu)\n", seed, seed);
  fflush(stdout);
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  hooks = new HookClients(options.hooks, seed, options.paceMs, host);

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&start] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start)
        .count();
  };
  bool made = StartServer(error) && StartAgent(error) && hooks->Start(error);
  unsigned kills = 0;
  bool timeUp = false;
  while (made && kills < options.kills) {
    if (elapsed() >= static_cast<long>(options.timeLimitSeconds)) {
      timeUp = true;
      break;
    }
    if (!(made = Live(error))) break;
    if (!(made = KillAgent("agent-kill", error))) break;
    ++kills;
  }

  // With --settle-seconds: one more life, not cut short; then no more jobs,
  // the server up, and the agent left to replay what it stored by itself.
  std::string stranded;
  if (made && options.settleSeconds != 0) made = Live(error);
  hooks->Stop();
  if (made && serverPid <= 0) made = StartServer(error);
  if (made && options.settleSeconds != 0) {
    const Drain settled = WaitDrained(options.settleSeconds);
    if (settled == Drain::kStalled)
      stranded = "stranded: " + std::to_string(UnsentJobs(ReadWholeFile(kJobsFile)).size()) +
                 " stored jobs, and the running agent sent nothing to the server for " +
                 std::to_string(options.settleSeconds) + " s with the server up";
    printf("kvcrash: the running agent %s\n",
           settled == Drain::kDrained   ? "replayed every stored job by itself"
           : settled == Drain::kStalled ? stranded.c_str()
                                        : "was still replaying when the time ran out");
  }
  if (made && options.lateAnswerMs != 0) made = LateAnswer(error);
  // The end: a last agent replays what is left, at once, as an agent does
  // at start.
  Drain drained = Drain::kStalled;
  if (made && agentPid > 0) made = KillAgent("agent-kill", error);
  if (made) made = StartAgent(error);
  if (made) drained = WaitDrained(options.drainSeconds);
  if (made && drained != Drain::kDrained)
    printf("kvcrash: the jobs file was not drained: %zu unsent records left\n",
           UnsentJobs(ReadWholeFile(kJobsFile)).size());
  std::string stopError;
  if (made && !KillAgent("agent-stop", stopError))
    fprintf(stderr, "kvcrash: %s\n", stopError.c_str());
  StopServer("server-stop");
  const long seconds = elapsed();
  if (!made) {
    fprintf(stderr, "kvcrash: %s\n", error.c_str());
    printf("kvcrash: the run could not be made after %u kills; seed %lu\n", kills, seed);
    return 2;
  }

  std::string hookLines;
  for (const HookOutcome& outcome : hooks->Outcomes()) {
    ledger.AddHook(outcome);
    hookLines += std::to_string(outcome.job) + "\t" + KindName(outcome.kind) + "\t" +
                 std::to_string(outcome.status) + "\t" + std::to_string(outcome.id) + "\n";
  }
  const int hookFile = open((std::string(kWorkDir) + "/hooks").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (hookFile >= 0) {
    if (write(hookFile, hookLines.data(), hookLines.size()) < 0) { /* for reading only */
    }
    close(hookFile);
  }
  CrashReport report = ledger.Check(ReadWholeFile(kJournal));
  if (drained != Drain::kDrained)
    report.failures.push_back("the jobs file was not drained with the server up");
  if (!stranded.empty()) report.failures.push_back(stranded);
  for (const std::string& failure : stopFailures) report.failures.push_back(failure);
  // An orderly stop answers every hook whose job reached the server.
  if (options.terminate && report.unansweredReached != 0)
    report.failures.push_back(std::to_string(report.unansweredReached) +
                              " jobs reached the server while their hooks got no answer");
  printf("kvcrash: seed %lu, %ld s%s\n%s", seed, seconds,
         timeUp ? " (time limit reached: fewer kills than asked)" : "", report.Figures().c_str());
  printf("time spent starting agents: %.1f s; killing them and waiting for their end: %.1f s\n",
         startTime, killTime);
  constexpr size_t kShown = 40;
  for (size_t i = 0; i < report.failures.size() && i < kShown; ++i)
    printf("FAILED: %s\n", report.failures[i].c_str());
  if (report.failures.size() > kShown)
    printf("... and %zu more\n", report.failures.size() - kShown);
  printf("kvcrash: %s\n", report.Passed() ? "every invariant held" : "INVARIANTS BROKEN");
  return report.Passed() ? 0 : 1;
}

}  // namespace kvcrash
