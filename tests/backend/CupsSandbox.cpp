#include "CupsSandbox.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

void MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir " + path + ": " + strerror(errno));
  chmod(path.c_str(), mode);
}

void MountTmpfs(const char* target) {
  if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error(std::string("tmpfs over ") + target + ": " + strerror(errno));
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  chmod(to.c_str(), mode);
}

// The processes this test process adopted (it is their subreaper) or made.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (struct dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream list(ReadFile(std::string("/proc/self/task/") + task->d_name + "/children"));
    pid_t pid;
    while (list >> pid) children.push_back(pid);
  }
  closedir(tasks);
  return children;
}


}  // namespace

CupsSandbox::CupsSandbox() {
  // The daemonised agent is adopted by this process, so the test can end it
  // by its pid.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // cupsd's unprivileged children (lp) reach the spool and state through
  // this folder.
  chmod(dir_.path().c_str(), 0755);
  for (const char* sub : {"etc", "bin", "bin/backend", "spool", "run", "cache", "log", "printer"})
    MakeDir(dir_ / sub, 0755);
  MakeDir(dir_ / "spool/tmp", 01777);
  // The test device runs as lp or root.
  MakeDir(DeviceDir(), 0777);

  const std::string system = "/usr/lib/cups";
  DIR* backends = opendir((system + "/backend").c_str());
  if (backends == nullptr) throw std::runtime_error("no " + system + "/backend");
  while (struct dirent* entry = readdir(backends)) {
    if (entry->d_name[0] == '.') continue;
    symlink((system + "/backend/" + entry->d_name).c_str(),
            (dir_ / ("bin/backend/" + std::string(entry->d_name))).c_str());
  }
  closedir(backends);
  for (const char* sub : {"filter", "daemon", "driver", "notifier", "monitor"})
    if (FileExists(system + "/" + sub))
      symlink((system + "/" + sub).c_str(), (dir_ / ("bin/" + std::string(sub))).c_str());
  // As the package installs it.
  CopyFile(KV_BACKEND_BIN, dir_ / "bin/backend/kolvane", 0700);
  CopyFile(KV_TESTDEVICE_BIN, dir_ / "bin/backend/kvtestdevice", 0755);
  CopyFile(KV_TESTDEVICE_BIN, dir_ / "bin/backend/kvtestroot", 0744);

  socketPath_ = dir_ / "run/cups.sock";
  WriteFile(dir_ / "etc/cups-files.conf",
            "ServerRoot " + (dir_ / "etc") + "\nServerBin " + (dir_ / "bin") +
                "\nDataDir /usr/share/cups\nRequestRoot " + (dir_ / "spool") + "\nTempDir " +
                (dir_ / "spool/tmp") + "\nStateDir " + (dir_ / "run") + "\nCacheDir " +
                (dir_ / "cache") + "\nAccessLog " + (dir_ / "log/access_log") + "\nErrorLog " +
                (dir_ / "log/error_log") + "\nPageLog " + (dir_ / "log/page_log") +
                "\nUser lp\nGroup lp\nSystemGroup root\nFileDevice No\n");
  // With no community the network backends ask the printer nothing over
  // SNMP: the fake printer has no SNMP agent, and the socket backend would
  // wait seconds for its answer on every job.
  WriteFile(dir_ / "etc/snmp.conf", "Community\n");
  // Debian's own cupsd.conf, policies included, on private addresses.
  std::istringstream defaults(ReadFile("/usr/share/cups/cupsd.conf.default"));
  std::string conf = "LogLevel debug\nMaxLogSize 0\nBrowsing No\nListen 127.0.0.1:631\nListen " +
                     socketPath_ + "\n";
  std::string line;
  while (std::getline(defaults, line))
    if (line.compare(0, 6, "Listen") != 0 && line.compare(0, 8, "LogLevel") != 0 &&
        line.compare(0, 8, "Browsing") != 0 && line.compare(0, 10, "MaxLogSize") != 0)
      conf += line + "\n";
  WriteFile(dir_ / "etc/cupsd.conf", conf);

  // The fixed paths of the agent and the backend, private to this test.
  for (const char* target : {"/etc/opt", "/var/log", "/var/spool", "/run"}) {
    MountTmpfs(target);
    mounted_.push_back(target);
  }
  MakeDir("/etc/opt/kolvane", 0755);
  MakeDir("/var/log/kolvane", 0755);
  // For the CUPS commands, and for this process's own queries.
  setenv("CUPS_SERVER", socketPath_.c_str(), 1);
  cupsSetServer(socketPath_.c_str());
}

CupsSandbox::~CupsSandbox() {
  if (printer_.joinable()) {
    stopPrinter_ = true;
    const uint64_t one = 1;
    if (write(printerWake_, &one, sizeof one) < 0) { /* the thread also ends at its time limit */ }
    printer_.join();
  }
  for (int fd : stalled_) close(fd);
  if (printerListener_ >= 0) close(printerListener_);
  if (printerWake_ >= 0) close(printerWake_);
  StopAgent();
  KillAndReap(server_);
  KillAndReap(cupsd_);
  // Whatever else was adopted (a filter or backend cupsd left) goes too.
  for (pid_t pid : Children()) KillAndReap(pid);
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

pid_t CupsSandbox::Spawn(const std::vector<std::string>& args, int outFd) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(nullFd);
  return pid;
}

void CupsSandbox::KillAndReap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

void CupsSandbox::StartCups(const std::string& extraConf) {
  if (!extraConf.empty())
    WriteFile(dir_ / "etc/cupsd.conf", ReadFile(dir_ / "etc/cupsd.conf") + extraConf);
  const int out = open((dir_ / "log/cupsd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0600);
  cupsd_ = Spawn({"/usr/sbin/cupsd", "-f", "-c", dir_ / "etc/cupsd.conf", "-s",
                  dir_ / "etc/cups-files.conf"},
                 out);
  close(out);
  ASSERT_TRUE(WaitForChange({dir_ / "run"}, [&] { return FileExists(socketPath_); }, 20000))
      << ReadFile(dir_ / "log/cupsd.out") << ReadFile(dir_ / "log/error_log");
}

void CupsSandbox::StartServer(const std::vector<std::string>& args) {
  int ready[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  std::vector<std::string> command{KV_SIMSERVER_BIN, "--ready", "--quiet", "--record",
                                   dir_ / "log/server.record"};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back("7000");
  server_ = Spawn(command, ready[1]);
  close(ready[1]);
  // The readiness line says it listens.
  struct pollfd wait = {ready[0], POLLIN, 0};
  std::string line;
  char chunk[256];
  while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) > 0) {
    const ssize_t n = read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  close(ready[0]);
  ASSERT_NE(std::string::npos, line.find("listening")) << line;
}

void CupsSandbox::StopServer() { KillAndReap(server_); }

void CupsSandbox::WriteConfig(const std::string& extraConfig) {
  WriteFile("/etc/opt/kolvane/client.conf", "server=127.0.0.1\nport=7000\n" + extraConfig);
}

void CupsSandbox::StartAgent(const std::string& extraConfig) {
  WriteConfig(extraConfig);
  const int out = open((dir_ / "log/agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0600);
  pid_t starter = Spawn({KV_AGENT_BIN}, out);
  close(out);
  // The starting process exits once the agent has detached.
  int status = 0;
  while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WaitForChange(
      {"/var/log/kolvane"},
      [] {
        return ReadFile("/var/log/kolvane/events_0.log").find(":ConnectionStream:waiting connection") !=
               std::string::npos;
      },
      10000))
      << ReadFile("/var/log/kolvane/events_0.log");
}

void CupsSandbox::StopAgent() {
  for (pid_t pid : Children())
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "kolvaneclient\n") KillAndReap(pid);
}

void CupsSandbox::StartPrinter(bool stall) {
  printerListener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(printerListener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(9100);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(printerListener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(printerListener_, 8));
  printerWake_ = eventfd(0, EFD_CLOEXEC);
  printer_ = std::thread([this, stall] { PrinterLoop(stall); });
}

// Serves one connection at a time, as a printer does: everything received
// is appended to printer/conn-N; at end of stream the connection is closed.
// A stalled printer takes the connection, notes it, and reads nothing.
void CupsSandbox::PrinterLoop(bool stall) {
  int count = 0;
  while (!stopPrinter_) {
    struct pollfd waits[2] = {{printerListener_, POLLIN, 0}, {printerWake_, POLLIN, 0}};
    if (poll(waits, 2, 120000) <= 0 || (waits[1].revents & POLLIN)) return;
    const int fd = accept4(printerListener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string path = dir_ / ("printer/conn-" + std::to_string(++count));
    std::ofstream out(path, std::ios::binary);
    out.flush();
    if (stall) {
      stalled_.push_back(fd);
      continue;
    }
    char chunk[65536];
    for (;;) {
      struct pollfd both[2] = {{fd, POLLIN, 0}, {printerWake_, POLLIN, 0}};
      if (poll(both, 2, 60000) <= 0 || (both[1].revents & POLLIN)) break;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.write(chunk, n);
      out.flush();
    }
    out.close();
    // The record is complete before the backend sees the connection end.
    WriteFile(path + ".done", "");
    close(fd);
  }
}

std::vector<std::string> CupsSandbox::Printed() const {
  std::vector<std::string> printed;
  for (int i = 1; FileExists(dir_ / ("printer/conn-" + std::to_string(i))); ++i)
    printed.push_back(ReadFile(dir_ / ("printer/conn-" + std::to_string(i))));
  return printed;
}

std::string CupsSandbox::Command(const std::vector<std::string>& args, bool mustSucceed) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t pid = Spawn(args, output[1]);
  close(output[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    struct pollfd wait = {output[0], POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << args[0] << " did not finish in time";
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(output[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(output[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (mustSucceed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << ": " << text;
  }
  return text;
}

int CupsSandbox::JobIdFrom(const std::string& lpOutput) {
  const size_t at = lpOutput.find("request id is ");
  if (at == std::string::npos) return -1;
  const size_t dash = lpOutput.find('-', at);
  const size_t end = lpOutput.find(' ', dash);
  if (dash == std::string::npos) return -1;
  return atoi(lpOutput.substr(dash + 1, end - dash - 1).c_str());
}

_ipp_s* CupsSandbox::Ask(_ipp_s* request) const {
  // A connection of its own each time: nothing cached outlives a cupsd.
  http_t* http = httpConnect2(socketPath_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                              10000, nullptr);
  if (http == nullptr) {
    ippDelete(request);
    return nullptr;
  }
  ipp_t* response = cupsDoRequest(http, request, "/");
  httpClose(http);
  return response;
}

CupsSandbox::Job CupsSandbox::GetJob(int id) const {
  Job job;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[256];
  snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ipp_t* response = Ask(request);
  if (response == nullptr) return job;
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
    job.state = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT))
    job.message = ippGetString(a, 0, nullptr);
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD))
    for (int i = 0; i < ippGetCount(a); ++i)
      job.reasons += std::string(i > 0 ? "," : "") + ippGetString(a, i, nullptr);
  ippDelete(response);
  return job;
}

int CupsSandbox::PrinterState(const std::string& queue, std::string* message) const {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ipp_t* response = Ask(request);
  if (response == nullptr) return 0;
  int state = 0;
  if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM))
    state = ippGetInteger(a, 0);
  ipp_attribute_t* text = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
  if (message != nullptr && text != nullptr) *message = ippGetString(text, 0, nullptr);
  ippDelete(response);
  return state;
}

bool CupsSandbox::WaitFor(const std::function<bool()>& condition, int milliseconds) const {
  return WaitForChange({dir_ / "log", dir_ / "printer", DeviceDir(), "/var/log/kolvane"}, condition,
                       milliseconds);
}

bool CupsSandbox::WaitForJobState(int id, int state, int milliseconds) const {
  return WaitFor([&] { return GetJob(id).state == state; }, milliseconds);
}

std::string CupsSandbox::ServerRecord() const { return ReadFile(dir_ / "log/server.record"); }

std::string CupsSandbox::AgentFile(const std::string& name) const {
  return ReadFile("/var/log/kolvane/" + name);
}

std::string CupsSandbox::CupsLog() const { return ReadFile(dir_ / "log/error_log"); }
