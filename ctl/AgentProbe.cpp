#include "AgentProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Descriptor.h"
#include "Failure.h"

namespace {

using kvctl::Descriptor;

// The pid written in the file: decimal digits and a line feed. Anything
// else (an agent between taking the lock and writing) reads as 0.
long ReadPid(int fd) {
  char text[32] = {0};
  const ssize_t length = pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  if (end == text || *end != '\n' || pid <= 0) return 0;
  return pid;
}

}  // namespace

AgentProbe::State AgentProbe::Probe(const std::string& pidFile, const std::string& procRoot) {
  State state;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the probe.
  Descriptor file(open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) {
    if (errno == ENOENT) {
      state.running = Running::kNo;
      state.detail = "no pid file " + pidFile;
    } else {
      state.detail = pidFile + ": " + kvctl::ErrnoText("open", "AgentProbe::Probe");
    }
    return state;
  }
  struct stat status;
  if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    state.detail = pidFile + " is not a regular file";
    return state;
  }
  state.pid = ReadPid(file.fd);
  if (state.pid == 0) {
    state.running = Running::kNo;
    state.detail = pidFile + " names no process";
    return state;
  }
  if (!IsAgent(state.pid, procRoot)) {
    state.running = Running::kNo;
    state.detail = "no kolvaneclient process " + std::to_string(state.pid) + " (" + pidFile +
                   " left by an agent that has ended)";
    return state;
  }
  state.running = Running::kYes;
  state.since = StartTime(state.pid, procRoot);
  // A /proc that hides the start time: the file was written when the agent
  // started.
  if (state.since == 0) state.since = status.st_mtime;
  return state;
}

bool AgentProbe::IsAgent(long pid, const std::string& procRoot) {
  std::ifstream comm(procRoot + "/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "kolvaneclient";
}

time_t AgentProbe::StartTime(long pid, const std::string& procRoot) {
  // The pid is the agent's as its own pid namespace sees it; here it may
  // name another process, which must not lend the agent its start time.
  if (!IsAgent(pid, procRoot)) return 0;
  std::ifstream stat(procRoot + "/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // Field 2 is the command name in parentheses and may hold blanks; the
  // fields after its closing parenthesis are plain. starttime is field 22.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long startTicks = 0;
  for (int n = 3; n <= 22 && fields >> field; ++n)
    if (n == 22) startTicks = strtoull(field.c_str(), nullptr, 10);
  if (startTicks == 0) return 0;

  std::ifstream procStat(procRoot + "/stat");
  long long bootTime = 0;
  while (std::getline(procStat, line))
    if (line.compare(0, 6, "btime ") == 0) bootTime = atoll(line.c_str() + 6);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || ticks <= 0) return 0;
  return static_cast<time_t>(bootTime + static_cast<long long>(startTicks / ticks));
}
