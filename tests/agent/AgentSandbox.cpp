/*
 * Forks the sandbox program with a command, sends its output to files in a temporary directory and
 * turns its exit into a Result. Spawn builds the command line and Exec forks it. The pid is then
 * kept in running_ until Collect reaps it, so one sandbox is tracked at a time. A sandbox made by
 * Start lives as long as the pipe end in input_ stays open, and Stop closes that end before it
 * waits. Questions about a live sandbox go from running_ through /proc to its first child, whose
 * namespace links identify the rest, while the report file tells which processes started and
 * ended.
 */
#include "AgentSandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <thread>

AgentSandbox::AgentSandbox() {
  // Parents come before children, because mkdir makes only the last component of a path.
  mkdir((dir_ / "etc").c_str(), 0755);
  mkdir((dir_ / "log").c_str(), 0755);
  mkdir((dir_ / "log/kolvane").c_str(), 0755);
}

AgentSandbox::~AgentSandbox() {
  // Collect resets running_, so this acts only when a test left early, such as through a failed
  // ASSERT, between Start and Stop.
  if (running_ > 0) Stop();
}

std::vector<std::string> AgentSandbox::Agent(const std::vector<std::string>& args) {
  std::vector<std::string> command{KV_AGENT_BIN};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> AgentSandbox::AgentWithServer(int port,
                                                      const std::vector<std::string>& serverArgs) {
  const std::string sim = std::string(KV_SIMSERVER_BIN) + " --ready --quiet --record ";
  // With port 7000 the script becomes: notifier | { read ready; server 7000 | { read ready; exec
  // agent; }; }. The exec lets the agent replace its shell instead of running as that shell's
  // child.
  std::string script = sim + "/var/log/notifier.record 7001 | { read ready; ";
  if (port != 0) {
    std::string server = sim + "/var/log/sim.record";
    // Single quotes keep spaces and shell characters in an argument literal, so an argument must
    // not itself contain a single quote.
    for (const std::string& arg : serverArgs) server += " '" + arg + "'";
    server += " " + std::to_string(port);
    script += server + " | { read ready; exec " + KV_AGENT_BIN + "; }; }";
  } else {
    script += std::string("exec ") + KV_AGENT_BIN + "; }";
  }
  // Each server's readiness line is the signal to go on: reading it waits
  // exactly as long as needed.
  return {"/bin/sh", "-c", script};
}

int AgentSandbox::InitPid() const {
  // The sandbox's first process is the only child of the kvsandbox process.
  const std::string children = ReadFile("/proc/" + std::to_string(running_) + "/task/" +
                                        std::to_string(running_) + "/children");
  // The file lists pids separated by spaces and atoi stops after the first. An empty list reads as
  // 0 and becomes -1.
  const int init = atoi(children.c_str());
  return init > 0 ? init : -1;
}

std::vector<int> AgentSandbox::ProcessIds(const std::string& name) const {
  std::vector<int> pids;
  const int init = InitPid();
  if (init <= 0) return pids;
  char ns[64] = {0};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. Two processes
  // share a pid namespace exactly when these link texts are equal.
  if (readlink(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), ns, sizeof ns - 1) <= 0)
    return pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    // Entries of /proc that are not processes, such as "self" or "meminfo", read as 0.
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    char other[64] = {0};
    // A process may end between readdir and this call; it is skipped, not treated as an error.
    if (readlink((base + "/ns/pid").c_str(), other, sizeof other - 1) <= 0) continue;
    // The kernel ends comm with a line feed and cuts it to 15 characters, so a longer name never
    // matches.
    if (std::string(other) == ns && ReadFile(base + "/comm") == name + "\n") pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

int AgentSandbox::CountProcesses(const std::string& name) const {
  return static_cast<int>(ProcessIds(name).size());
}

int AgentSandbox::ProcessId(const std::string& name) const {
  const std::vector<int> pids = ProcessIds(name);
  return pids.empty() ? -1 : pids.front();
}

std::string AgentSandbox::NetworkNamespace() const {
  const int init = InitPid();
  return init > 0 ? "/proc/" + std::to_string(init) + "/ns/net" : "";
}

int AgentSandbox::Connect(int port) const {
  const int init = InitPid();
  if (init <= 0) return -1;
  const int netns = open(("/proc/" + std::to_string(init) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) return -1;
  // A socket belongs to the network namespace it was made in; only the
  // helper thread enters the sandbox's.
  int fd = -1;
  // setns moves only the calling thread, so the test's own thread keeps its network. The lambda
  // writes fd by reference, which makes the join necessary before fd is read or netns is closed.
  // The caller owns the returned descriptor.
  std::thread enter([&] {
    if (setns(netns, CLONE_NEWNET) != 0) return;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
    }
  });
  enter.join();
  close(netns);
  return fd;
}

void AgentSandbox::WriteConfig(const std::string& content) {
  WriteFile(dir_ / "etc/client.conf", content);
}

std::string AgentSandbox::LogFile(const std::string& name) const {
  return dir_ / ("log/kolvane/" + name);
}

std::string AgentSandbox::EventsLog(int generation) const {
  // Generation 0 is the newest log; each start of the agent moves the older ones up by one.
  return LogFile("events_" + std::to_string(generation) + ".log");
}

pid_t AgentSandbox::Spawn(const std::vector<std::string>& command, bool untilEof) {
  // A report left by an earlier run in this fixture would otherwise answer StartedPid and
  // EndedProcesses for the new one.
  unlink((dir_ / "report").c_str());
  std::vector<std::string> words{KV_SANDBOX_BIN, "--etc",    dir_ / "etc", "--log",
                                 dir_ / "log",   "--report", dir_ / "report"};
  if (untilEof) words.push_back("--until-eof");
  words.push_back("--");
  words.insert(words.end(), command.begin(), command.end());

  int pipeEnds[2] = {-1, -1};
  // Close-on-exec keeps the write end out of the sandbox program. If it held a copy, its standard
  // input would never reach end of file and Stop would wait for ever.
  if (untilEof && pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Without untilEof the read end is still -1, which makes Exec use /dev/null.
  const pid_t pid = Exec(words, pipeEnds[0], "");
  if (untilEof) {
    close(pipeEnds[0]);
    input_ = pipeEnds[1];
  }
  return pid;
}

pid_t AgentSandbox::Exec(std::vector<std::string> words, int input, const std::string& files) {
  std::vector<char*> argv;
  // execv wants writable pointers, hence the parameter taken by value; argv points into words,
  // which must stay unchanged until the exec.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  // The prefix keeps the output of RunInside ("inside.stdout") apart from that of the sandbox
  // running beside it ("stdout").
  const std::string out = dir_ / (files + "stdout");
  const std::string err = dir_ / (files + "stderr");
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A test that dies takes its sandbox with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Copies made by dup2 lose the close-on-exec flag, so descriptors 0 to 2 survive the exec
    // while the originals close.
    dup2(input >= 0 ? input : nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test. The caller sees status 126.
    _exit(126);
  }
  close(outFd);
  close(errFd);
  close(nullFd);
  return pid;
}

AgentSandbox::Result AgentSandbox::Wait(pid_t pid, const std::string& files) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Result result;
  // A process killed by signal 9 gives 128 + 9 = 137, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(dir_ / (files + "stdout"));
  result.err = ReadFile(dir_ / (files + "stderr"));
  return result;
}

AgentSandbox::Result AgentSandbox::Collect() {
  const pid_t pid = running_;
  // Cleared before the wait, so that the destructor cannot wait for the same pid again.
  running_ = -1;
  return Wait(pid, "");
}

AgentSandbox::Result AgentSandbox::RunInside(const std::vector<std::string>& command) {
  const int init = InitPid();
  if (init <= 0) throw std::runtime_error("no sandbox runs");
  // nsenter forks once inside the pid namespace and waits for the command.
  // Entering a mount namespace puts a process at that namespace's root;
  // --root and --wd keep the sandbox's own (a chroot's, say).
  std::vector<std::string> words{"/usr/bin/nsenter", "-t", std::to_string(init), "-m", "-n",
                                 "-p", "--root", "--wd", "--"};
  words.insert(words.end(), command.begin(), command.end());
  return Wait(Exec(words, -1, "inside."), "inside.");
}

std::string AgentSandbox::InsidePath(const std::string& path) const {
  // The kernel resolves /proc/<pid>/root to that process's root directory. With no sandbox running
  // the path names pid -1 and cannot be opened.
  return "/proc/" + std::to_string(InitPid()) + "/root" + path;
}

int AgentSandbox::HostPid(int sandboxPid) const {
  const int init = InitPid();
  if (init <= 0) return -1;
  char ns[64] = {0};
  if (readlink(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), ns, sizeof ns - 1) <= 0)
    return -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (struct dirent* entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    char other[64] = {0};
    if (readlink((base + "/ns/pid").c_str(), other, sizeof other - 1) <= 0) continue;
    if (std::string(other) != ns) continue;
    // "NSpid:" lists the pid in each namespace, the innermost last.
    std::istringstream status(ReadFile(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "NSpid:") != 0) continue;
      const size_t last = line.find_last_of(" \t");
      // For "NSpid:\t4711\t5" the text after the last tab is 5, so sandboxPid 5 yields the host
      // pid from the directory name, 4711.
      if (atoi(line.c_str() + last + 1) == sandboxPid) found = pid;
    }
    if (found > 0) break;
  }
  closedir(proc);
  return found;
}

AgentSandbox::Result AgentSandbox::Run(const std::vector<std::string>& command) {
  running_ = Spawn(command, false);
  return Collect();
}

void AgentSandbox::Start(const std::vector<std::string>& command) {
  running_ = Spawn(command, true);
}

AgentSandbox::Result AgentSandbox::Stop() {
  // This end of file is what --until-eof waits for; collecting first would block.
  if (input_ >= 0) close(input_);
  input_ = -1;
  return Collect();
}

int AgentSandbox::StartedPid() const {
  std::istringstream lines(ReadFile(dir_ / "report"));
  std::string word;
  int pid = -1;
  while (lines >> word) {
    if (word == "start") {
      // The report is read as words, with a pid after "start". Before that word has been written
      // the result is -1.
      lines >> pid;
      return pid;
    }
  }
  return -1;
}

std::vector<AgentSandbox::Ended> AgentSandbox::EndedProcesses() const {
  std::istringstream lines(ReadFile(dir_ / "report"));
  std::vector<Ended> ended;
  std::string word;
  while (lines >> word) {
    if (word == "start") {
      int ignored;
      lines >> ignored;
    } else if (word == "exit" || word == "signal") {
      Ended one{};
      one.signalled = word == "signal";
      // "exit 2 0 signal 3 9" gives {2, false, 0} and then {3, true, 9}.
      lines >> one.pid >> one.code;
      ended.push_back(one);
    }
  }
  return ended;
}

bool AgentSandbox::WaitFor(const std::function<bool()>& condition, int milliseconds) const {
  // These directories hold the report and output files, the server records and the agent's logs,
  // in that order.
  return WaitForChange({dir_.path(), dir_ / "log", dir_ / "log/kolvane"}, condition, milliseconds);
}

bool AgentSandbox::WaitForText(const std::string& path, const std::string& text,
                               int milliseconds) const {
  // The whole file is read again at each check, so text that was already there counts at once.
  return WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; }, milliseconds);
}
