// kvsandbox: runs a command in its own mount, network and pid namespace, with
// a private /etc/opt/kolvane, /var/log and /run, so the agent and the notifier can
// run with their fixed paths and ports without touching the machine's. Used
// by the end-to-end tests and the demo. Needs root.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StandardResolver.h"

namespace {

const char kHelp[] =
    "Usage: kvsandbox [options] -- command [arguments...]\n"
    "Runs the command as the first process of a new mount, network and pid\n"
    "namespace, with its own loopback (up), /proc and /run (an empty tmpfs).\n"
    "  --etc DIR     mount a tmpfs over /etc/opt and DIR over /etc/opt/kolvane\n"
    "  --log DIR     mount DIR over /var/log (DIR/kolvane is created)\n"
    "  --report FILE append a line per process that ends in the sandbox:\n"
    "                'start PID' for the command, then 'exit PID STATUS' or\n"
    "                'signal PID NUMBER' as each is reaped\n"
    "  --until-eof   keep the sandbox until standard input reaches end of file,\n"
    "                then kill what is left; otherwise it ends when its last\n"
    "                process has ended\n"
    "  --help        this text\n"
    "Exit status: the command's own (128 + signal when killed), 125 when the\n"
    "sandbox could not be made.\n";

struct Options {
  std::string etc;
  std::string log;
  std::string report;
  bool untilEof = false;
  std::vector<char*> command;
};

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "kvsandbox: %s: %s\n", what, strerror(errno));
  _exit(125);
}

void MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Fail(("mkdir " + path).c_str());
}

void BindOver(const std::string& source, const char* target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    Fail((std::string("bind ") + source + " over " + target).c_str());
}

void BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) Fail("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) Fail("SIOCSIFFLAGS lo");
  close(fd);
}

void Report(const Options& options, const std::string& line) {
  if (options.report.empty()) return;
  const int fd = open(options.report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) { /* the report is best effort */ }
  close(fd);
}

int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// Reaps every child that has ended; returns false once none is left.
bool Reap(const Options& options, pid_t command, int& commandStatus) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) return true;
    if (pid < 0) return errno != ECHILD;
    if (WIFEXITED(status))
      Report(options, "exit " + std::to_string(pid) + " " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      Report(options, "signal " + std::to_string(pid) + " " + std::to_string(WTERMSIG(status)));
    if (pid == command) commandStatus = StatusCode(status);
  }
}

// The first process of the new pid namespace: sets the sandbox up, starts
// the command, and reaps every process that ends in the namespace.
[[noreturn]] void RunInit(const Options& options) {
  // The sandbox never outlives the kvsandbox that made it: when that goes
  // (killed by a test's time limit, say), the first process goes, and with
  // it everything in its pid namespace.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    Fail("mount /proc");
  BringLoopbackUp();
  if (!kvsandbox::UseStandardResolverFiles()) Fail("standard /etc/hosts and /etc/host.conf");
  // A /run of its own (and /var/run, which points into it): the agent's pid
  // file and lock never meet the machine's, nor another sandbox's.
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    Fail("tmpfs over /run");
  if (!options.etc.empty()) {
    if (mount("tmpfs", "/etc/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      Fail("tmpfs over /etc/opt");
    MakeDirectory("/etc/opt/kolvane", 0755);
    BindOver(options.etc, "/etc/opt/kolvane");
  }
  if (!options.log.empty()) {
    MakeDirectory(options.log + "/kolvane", 0755);
    BindOver(options.log, "/var/log");
  }

  // SIGCHLD is taken through a descriptor so the init can sleep on it and on
  // its standard input at once.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &children, nullptr) != 0) Fail("sigprocmask");
  const int signals = signalfd(-1, &children, SFD_CLOEXEC);
  if (signals < 0) Fail("signalfd");

  const pid_t command = fork();
  if (command < 0) Fail("fork");
  if (command == 0) {
    sigprocmask(SIG_UNBLOCK, &children, nullptr);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(options.command[0], options.command.data());
    fprintf(stderr, "kvsandbox: cannot run %s: %s\n", options.command[0], strerror(errno));
    _exit(127);
  }
  Report(options, "start " + std::to_string(command));

  int commandStatus = 125;
  bool inputOpen = options.untilEof;
  for (;;) {
    const bool anyLeft = Reap(options, command, commandStatus);
    if (!anyLeft && !inputOpen) break;
    struct pollfd waits[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(waits, inputOpen ? 2 : 1, -1) < 0 && errno != EINTR) Fail("poll");
    if (waits[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (read(signals, &info, sizeof info) < 0 && errno != EAGAIN) Fail("read signalfd");
    }
    if (inputOpen && (waits[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char byte;
      if (read(0, &byte, 1) <= 0) {
        inputOpen = false;
        // End of the sandbox: whatever still runs goes with it.
        kill(-1, SIGKILL);
      }
    }
  }
  _exit(commandStatus);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--until-eof") {
      options.untilEof = true;
    } else if ((arg == "--etc" || arg == "--log" || arg == "--report") && i + 1 < argc) {
      std::string& target = arg == "--etc" ? options.etc : arg == "--log" ? options.log : options.report;
      target = argv[++i];
    } else {
      fprintf(stderr, "kvsandbox: unknown option %s\n%s", arg.c_str(), kHelp);
      return 125;
    }
  }
  for (; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.command.empty()) {
    fputs(kHelp, stderr);
    return 125;
  }
  options.command.push_back(nullptr);

  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) Fail("unshare");
  const pid_t init = fork();
  if (init < 0) Fail("fork");
  if (init == 0) RunInit(options);
  int status = 0;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  return StatusCode(status);
}
