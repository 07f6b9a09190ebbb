#include "Backend.h"

#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "AgentLink.h"
#include "DeviceUri.h"
#include "Error.h"
#include "HookConfig.h"
#include "JobInfo.h"
#include "Ledger.h"
#include "PageCounter.h"

namespace {

// One log line for CUPS; a message of several lines (a system-call Error's)
// is joined into one, which is all CUPS reads as one message.
void Say(const char* keyword, const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  fprintf(stderr, "%s: %s\n", keyword, line.c_str());
  fflush(stderr);
}

struct Fd {
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd = -1;
};

// Standard input into an anonymous private file in CUPS's temporary
// directory: the pages are counted from it and the real backend reads it
// from the start. Returns -1 (and says why) on failure.
int SpoolStandardInput() {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
                     "/kolvane-XXXXXX";
  const int fd = mkostemp(&path[0], O_CLOEXEC);
  if (fd < 0) {
    Say("ERROR", std::string("Não foi possível criar o arquivo temporário do trabalho: ") +
                     strerror(errno));
    return -1;
  }
  unlink(path.c_str());
  fchmod(fd, 0600);
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    ssize_t written = n < 0 ? -1 : 0;
    while (written >= 0 && written < n) {
      const ssize_t w = write(fd, chunk + written, static_cast<size_t>(n - written));
      if (w < 0 && errno != EINTR) written = -1;
      if (w > 0) written += w;
    }
    if (written < 0) {
      Say("ERROR", std::string("Não foi possível guardar o trabalho: ") + strerror(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool IsLocalHost(const std::string& host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1" ||
         host == "[::1]" || host == "[v1.::1]";
}

std::string OwnHostName() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}

// A SIGTERM that arrived and is waiting in the signal descriptor.
bool TakeTerm(int signals) {
  bool term = false;
  struct signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (info.ssi_signo == SIGTERM) term = true;
  return term;
}

}  // namespace

// cupsd's own rule: a backend that others may not execute runs as root.
// Debian ships usb, lpd and dnssd as 0744 for that reason; running those as
// lp would break them.
bool Backend::RunsAsRoot(unsigned mode) { return (mode & S_IXOTH) == 0; }

int Backend::Run(int argc, char** argv) {
  if (argc == 1) {
    // Discovery for lpinfo -v: a scheme that wraps another printer's URI.
    puts("network kolvane \"Unknown\" \"Kolvane: contabilização antes da impressão\"");
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) {
    fprintf(stderr, "Uso: %s trabalho usuário título cópias opções [arquivo]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }

  // SIGTERM (the job cancelled) and SIGCHLD (the real backend ended) are
  // taken through a descriptor, so that the wait for the real backend sleeps
  // on both; the real backend gets the mask back before it starts.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &handled, &previous);
  Fd signals(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.fd < 0) {
    Say("ERROR", std::string("signalfd: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }

  const char* deviceUri = getenv("DEVICE_URI");
  const char* serverBin = getenv("CUPS_SERVERBIN");
  DeviceUri uri;
  std::string error;
  if (!uri.Parse(deviceUri != nullptr ? deviceUri : argv[0],
                 serverBin != nullptr && serverBin[0] != '\0' ? serverBin : "/usr/lib/cups",
                 error)) {
    // The queue's setting is wrong, not the job: the queue stops and the job
    // waits for the administrator.
    Say("ERROR", error);
    return CUPS_BACKEND_STOP;
  }

  const bool fromFile = argc == 7;
  Fd document(fromFile ? open(argv[6], O_RDONLY | O_CLOEXEC) : SpoolStandardInput());
  if (document.fd < 0) {
    if (fromFile)
      Say("ERROR", std::string("Não foi possível abrir o arquivo do trabalho: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }

  AgentLink::Job job;
  job.jobId = argv[1];
  job.user = argv[2];
  job.title = argv[3];
  const char* printer = getenv("PRINTER");
  job.printer = printer != nullptr ? printer : "";
  // Given a file, the backend makes the copies; fed by the filters, they
  // have made them already.
  job.copies = fromFile ? std::max(1L, strtol(argv[4], nullptr, 10)) : 1;

  JobInfo info;
  std::string why;
  if (info.Query(atoi(argv[1]), why)) {
    Say("DEBUG", "kolvane: job-uuid=" + info.uuid + " job-originating-host-name=" +
                     info.originatingHost + " job-impressions=" + std::to_string(info.impressions));
  } else {
    // The scheduler also lists both among the job's options; they serve
    // when it cannot be asked.
    Say("DEBUG", "kolvane: " + why);
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(argv[5], 0, &options);
    if (const char* uuid = cupsGetOption("job-uuid", count, options)) info.uuid = uuid;
    if (const char* host = cupsGetOption("job-originating-host-name", count, options))
      info.originatingHost = host;
    cupsFreeOptions(count, options);
  }
  job.host = IsLocalHost(info.originatingHost) ? OwnHostName() : info.originatingHost;

  const PageCounter::Result counted = PageCounter::Count(document.fd);
  if (counted.pages >= 0) {
    job.pages = counted.pages;
    // Copies the stream asks the printer for come on top of those the
    // backend makes from a file.
    job.copies *= counted.copies;
    Say("DEBUG", "kolvane: " + std::to_string(job.pages) + " páginas (" +
                     PageCounter::Name(counted.format) + ")");
  } else if (info.impressions >= 0) {
    job.pages = info.impressions;
    Say("DEBUG", "kolvane: " + std::to_string(job.pages) + " páginas (job-impressions)");
  } else {
    job.pages = 0;
    Say("WARNING", "Não foi possível contar as páginas deste documento; o trabalho será "
                   "contabilizado com 0 páginas.");
  }

  // The verdict: the one recorded for this job when CUPS runs it again,
  // otherwise the agent's.
  HookConfig config;
  std::string warning;
  config.Load(settings_.configPath.c_str(), warning);
  if (!warning.empty()) Say("WARNING", warning);
  AgentLink::Verdict verdict;
  bool accounted = false;
  // The agent hears of a job it accounted, or may be accounting, that ends
  // unprinted.
  auto withdraw = [&] {
    if (!accounted) return;
    std::string failure;
    if (!AgentLink::Tell(config.localPort, AgentLink::DelRequest(job),
                         settings_.withdrawTimeoutMs, failure))
      Say("DEBUG", "kolvane: DEL: " + failure);
  };
  Ledger ledger(settings_.ledgerPath);
  const time_t now = time(nullptr);
  if (ledger.Find(info.uuid, now, verdict)) {
    accounted = true;
    Say("INFO", "Trabalho já contabilizado; vale a contabilização anterior.");
  } else {
    Say("INFO", "Pedindo autorização de impressão ao agente Kolvane.");
    // A cancellation (SIGTERM, readable on the signal descriptor) ends the
    // wait at once: CUPS kills a backend that does not end soon after it.
    switch (AgentLink::Ask(config.localPort, AgentLink::AccRequest(job),
                           settings_.agentTimeoutMs, verdict, why, signals.fd)) {
      case AgentLink::Outcome::kAnswered:
        accounted = true;
        if (!info.uuid.empty()) {
          try {
            ledger.Record(info.uuid, verdict, now);
          } catch (Error* failure) {
            std::unique_ptr<Error> owned(failure);
            Say("DEBUG", "kolvane: " + owned->message);
          }
        }
        break;
      case AgentLink::Outcome::kInterrupted:
        // The request was sent: the agent may account the job all the same,
        // so it is told of the withdrawal, which it reads once it is done
        // with the request. The job ends now, not when the agent is done.
        if (!AgentLink::Post(config.localPort, AgentLink::DelRequest(job), why))
          Say("DEBUG", "kolvane: DEL: " + why);
        return CUPS_BACKEND_CANCEL;
      case AgentLink::Outcome::kDown:
        switch (config.whenAgentDown) {
          case HookConfig::WhenAgentDown::kRetry:
            Say("ERROR", "O agente Kolvane não respondeu (" + why +
                             "); o trabalho será tentado novamente mais tarde.");
            return CUPS_BACKEND_RETRY;
          case HookConfig::WhenAgentDown::kCancel:
            Say("ERROR",
                "O agente Kolvane não respondeu (" + why + "); o trabalho foi cancelado.");
            return CUPS_BACKEND_CANCEL;
          case HookConfig::WhenAgentDown::kPrint:
            Say("WARNING", "O agente Kolvane não respondeu (" + why +
                               "); o trabalho será impresso sem contabilização.");
            verdict = AgentLink::Verdict();
            break;
        }
        break;
    }
  }

  if (verdict.status != 0 && verdict.jobId != -1) {
    Say("ERROR", verdict.message.empty() ? "Impressão não autorizada pelo servidor Kolvane."
                                         : verdict.message);
    return CUPS_BACKEND_CANCEL;
  }
  if (TakeTerm(signals.fd)) {
    // Cancelled while the agent was asked: nothing has been printed.
    withdraw();
    return CUPS_BACKEND_CANCEL;
  }
  if (!verdict.message.empty()) Say("INFO", verdict.message);

  // The real backend runs as CUPS would run it: as root only when others may
  // not execute its file, else as CUPS's unprivileged user.
  struct stat backendStatus;
  if (stat(uri.backendPath.c_str(), &backendStatus) != 0) {
    Say("ERROR", "Não foi possível examinar " + uri.backendPath + ": " + strerror(errno));
    return CUPS_BACKEND_STOP;
  }
  const bool dropToUser = geteuid() == 0 && !RunsAsRoot(backendStatus.st_mode);
  uid_t userId = 0;
  gid_t groupId = 0;
  if (dropToUser) {
    const struct passwd* user = getpwnam(settings_.cupsUser.c_str());
    if (user == nullptr) {
      Say("ERROR", "O usuário " + settings_.cupsUser + " não existe.");
      return CUPS_BACKEND_STOP;
    }
    userId = user->pw_uid;
    groupId = user->pw_gid;
  }
  if (!fromFile && lseek(document.fd, 0, SEEK_SET) != 0) {
    Say("ERROR", std::string("lseek: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }

  // Everything the child needs is ready before fork: after it, only calls
  // that are safe in a child of a possibly threaded process.
  std::vector<char*> args;
  args.push_back(&uri.inner[0]);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "DEVICE_URI=", 11) != 0) environment.push_back(*e);
  environment.push_back("DEVICE_URI=" + uri.inner);
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(&e[0]);
  env.push_back(nullptr);

  // Written by the child, where formatting is no longer safe.
  const std::string execFailed =
      "ERROR: Não foi possível executar o programa de saída " + uri.backendPath + "\n";

  Say("INFO", "Impressão autorizada; enviando à impressora.");
  const pid_t child = fork();
  if (child < 0) {
    Say("ERROR", std::string("fork: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!fromFile && dup2(document.fd, 0) < 0) _exit(CUPS_BACKEND_FAILED);
    if (dropToUser &&
        (setgroups(1, &groupId) != 0 || setgid(groupId) != 0 || setuid(userId) != 0))
      _exit(CUPS_BACKEND_FAILED);
    execve(uri.backendPath.c_str(), args.data(), env.data());
    if (write(2, execFailed.data(), execFailed.size()) < 0) { /* nothing more to tell */ }
    _exit(CUPS_BACKEND_FAILED);
  }

  bool termSent = false;
  for (;;) {
    struct pollfd wait = {signals.fd, POLLIN, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
      Say("ERROR", std::string("poll: ") + strerror(errno));
      // Nothing else can wake this process now; the real backend decides.
      break;
    }
    if (TakeTerm(signals.fd) && !termSent) {
      termSent = true;
      kill(child, SIGTERM);
      withdraw();
    }
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) {
        // Ends the same way, so CUPS sees what the real backend did.
        const int number = WTERMSIG(status);
        signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(number);
      }
      return CUPS_BACKEND_FAILED;
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : CUPS_BACKEND_FAILED;
}
