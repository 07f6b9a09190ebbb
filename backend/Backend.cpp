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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "AgentLink.h"
#include "ChargedCopies.h"
#include "CountingChild.h"
#include "DeviceUri.h"
#include "Error.h"
#include "HookConfig.h"
#include "JobInfo.h"
#include "JobOptions.h"
#include "Ledger.h"
#include "PageCounter.h"
#include "SpoolDocuments.h"
#include "count/StreamCount.h"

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

namespace {

// The signals the backend takes through a descriptor: SIGTERM (the job
// cancelled) and SIGCHLD (a child ended), so that every wait sleeps on them
// too; children get the previous mask back before they start.
struct Signals {
  bool Open() {
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    fd.fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd.fd < 0) Say("ERROR", std::string("signalfd: ") + strerror(errno));
    return fd.fd >= 0;
  }
  Fd fd;
  sigset_t previous;
};

int Discover() {
  // Discovery for lpinfo -v: a scheme that wraps another printer's URI.
  puts("network kolvane \"Unknown\" \"Kolvane: contabilização antes da impressão\"");
  return CUPS_BACKEND_OK;
}

int Usage(const char* program) {
  fprintf(stderr, "Uso: %s trabalho usuário título cópias opções [arquivo]\n", program);
  return CUPS_BACKEND_FAILED;
}

// The printer's own URI and backend from DEVICE_URI (or argv[0]). False,
// said in the log, when the queue's setting is wrong.
bool ParseUri(const char* program, DeviceUri& uri) {
  const char* deviceUri = getenv("DEVICE_URI");
  const char* serverBin = getenv("CUPS_SERVERBIN");
  std::string error;
  if (uri.Parse(deviceUri != nullptr ? deviceUri : program,
                serverBin != nullptr && serverBin[0] != '\0' ? serverBin : "/usr/lib/cups", error))
    return true;
  Say("ERROR", error);
  return false;
}

// The job's file, or standard input kept in a private file. -1 when neither
// can be had (said in the log).
int OpenDocument(bool fromFile, const char* path) {
  if (!fromFile) return SpoolStandardInput();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    Say("ERROR", std::string("Não foi possível abrir o arquivo do trabalho: ") + strerror(errno));
  return fd;
}

// What the backend knows of the job before counting it.
struct JobFacts {
  AgentLink::Job job;
  JobInfo info;
  int jobId = 0;
  bool fromFile = false;
  long jobCopies = 1;  // argv[4], within CUPS's bounds
  JobOptions options;
};

JobFacts LearnJob(int argc, char** argv) {
  JobFacts facts;
  facts.fromFile = argc == 7;
  facts.jobId = atoi(argv[1]);
  facts.job.jobId = argv[1];
  facts.job.user = argv[2];
  facts.job.title = argv[3];
  const char* printer = getenv("PRINTER");
  facts.job.printer = printer != nullptr ? printer : "";
  facts.jobCopies = std::min(kMaxCopies, std::max(1L, strtol(argv[4], nullptr, 10)));
  std::string problems;
  facts.options = JobOptions::Parse(argv[5], problems);
  if (!problems.empty()) Say("DEBUG", "kolvane: " + problems);

  std::string why;
  JobInfo& info = facts.info;
  if (info.Query(facts.jobId, why)) {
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
  facts.job.host = IsLocalHost(info.originatingHost) ? OwnHostName() : info.originatingHost;
  return facts;
}

// The test hook of Settings::countLatch, in the counting child.
void WaitOnLatch(const std::string& latch) {
  const int fd = open(latch.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && write(fd, "c", 1) == 1) {
    for (;;) pause();
  }
}

// Counts one document in the bounded child.
CountingChild::Outcome CountInChild(int fd, const Backend::Settings& settings, int signalFd,
                                    PageCounter::Result& result, std::string& why) {
  const std::string latch = settings.countLatch;
  return CountingChild::Run(
      [fd, latch] {
        if (!latch.empty()) WaitOnLatch(latch);
        return PageCounter::Count(fd);
      },
      settings.countLimits, signalFd, [signalFd] { return TakeTerm(signalFd); }, result, why);
}

// The job's charge and the way it was found, for CUPS's log.
struct Charge {
  long pages = 0;
  long copies = 1;
  std::string how;
};

// Which way the copies of a counted stream were found.
std::string CopiesWay(bool fromFile, bool inStream, ChargedCopies::Maker maker) {
  if (fromFile) return inStream ? "cópias do trabalho e do fluxo" : "cópias do trabalho";
  if (inStream) return "cópias no fluxo";
  return maker == ChargedCopies::Maker::kPrinter ? "cópias feitas pela impressora"
                                                 : "cópias feitas pelos filtros";
}

// The sides one copy of the job's own documents in the scheduler's spool
// prints, under the job's options (see JobOptions), and their formats.
bool SpoolPages(const JobFacts& facts, const Backend::Settings& settings, int signalFd,
                long& printed, std::string& formats, bool& cancelled, std::string& why) {
  const std::string root =
      SpoolDocuments::RequestRoot(getenv("CUPS_REQUESTROOT"), getenv("CUPS_SERVERROOT"));
  const std::vector<std::string> paths = SpoolDocuments::Paths(root, facts.jobId);
  if (paths.empty()) {
    why = "nenhum documento do trabalho em " + root;
    return false;
  }
  printed = 0;
  for (const std::string& path : paths) {
    Fd document(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (document.fd < 0) {
      why = path + ": " + strerror(errno);
      return false;
    }
    PageCounter::Result counted;
    const CountingChild::Outcome outcome =
        CountInChild(document.fd, settings, signalFd, counted, why);
    cancelled = outcome == CountingChild::Outcome::kCancelled;
    if (outcome != CountingChild::Outcome::kCounted) return false;
    if (counted.pages < 0) {
      why = path + " (" + PageCounter::Name(counted.format) + "): " + counted.why;
      return false;
    }
    // Each document is laid out on its own sheets.
    printed += facts.options.PrintedPages(counted.pages) * counted.copies;
    const std::string name = PageCounter::Name(counted.format);
    if (formats.find(name) == std::string::npos) formats += (formats.empty() ? "" : "+") + name;
  }
  if (printed > kMaxPages) {
    why = "documentos do spool com páginas demais (" + std::to_string(printed) + ")";
    return false;
  }
  return true;
}

// The job's own documents in the spool, and the job's copies.
bool CountSpool(const JobFacts& facts, const Backend::Settings& settings, int signalFd,
                Charge& charge, bool& cancelled, std::string& why) {
  long printed = 0;
  std::string formats;
  if (!SpoolPages(facts, settings, signalFd, printed, formats, cancelled, why)) return false;
  charge.pages = printed;
  charge.copies = facts.jobCopies;
  const std::string options = facts.options.Describe();
  charge.how =
      "documento do trabalho no spool: " + formats + (options.empty() ? "" : ", ") + options;
  return true;
}

// A PPD that leaves the copies to the printer does not say the filters left
// them: when the printer cannot collate, CUPS's filters make collated copies
// themselves, as pages of the stream, and the job's copies argument stays
// as it was. A stream that already holds the job's documents that many
// times over is taken for such a one. Asked only of a stream that states no
// copies, of a job of several copies, on such a queue.
bool FiltersMadeTheCopies(const JobFacts& facts, const Backend::Settings& settings, int signalFd,
                          long streamPages) {
  long printed = 0;
  std::string formats, why;
  bool cancelled = false;
  if (!SpoolPages(facts, settings, signalFd, printed, formats, cancelled, why)) {
    Say("DEBUG", "kolvane: documento do trabalho não contado (" + why + ")");
    return false;
  }
  return printed > 0 && streamPages >= printed * facts.jobCopies;
}

// The stream the backend was given. False when it cannot be counted (the
// reason in `why`); `cancelled` when the job was cancelled meanwhile.
bool CountStream(const JobFacts& facts, int documentFd, const Backend::Settings& settings,
                 int signalFd, Charge& charge, bool& cancelled, std::string& why) {
  PageCounter::Result counted;
  switch (CountInChild(documentFd, settings, signalFd, counted, why)) {
    case CountingChild::Outcome::kCancelled:
      cancelled = true;
      return false;
    case CountingChild::Outcome::kFailed:
      Say("WARNING", "kolvane: não foi possível contar o fluxo do trabalho: " + why);
      return false;
    case CountingChild::Outcome::kCounted:
      break;
  }
  if (counted.pages < 0) {
    why = std::string(PageCounter::Name(counted.format)) + ": " + counted.why;
    return false;
  }
  ChargedCopies::Maker maker = ChargedCopies::Maker::kPrinter;
  const char* ppd = getenv("PPD");
  if (!facts.fromFile && !counted.copiesInStream && ppd != nullptr && ppd[0] != '\0') {
    std::string problem;
    maker = ChargedCopies::FromPpd(ppd, problem);
    if (!problem.empty()) Say("DEBUG", "kolvane: " + problem);
    if (maker == ChargedCopies::Maker::kPrinter && facts.jobCopies > 1 &&
        FiltersMadeTheCopies(facts, settings, signalFd, counted.pages))
      maker = ChargedCopies::Maker::kFilters;
  }
  charge.pages = counted.pages;
  charge.copies = ChargedCopies::Charged(facts.fromFile, facts.jobCopies, maker, counted.copies,
                                         counted.copiesInStream);
  charge.how = std::string(PageCounter::Name(counted.format)) + ", " +
               CopiesWay(facts.fromFile, counted.copiesInStream, maker);
  return true;
}

// The count: the stream, else the job's documents in the spool, else the
// impressions the client announced, else 0 with a warning. False when the
// job was cancelled while counting.
bool CountJob(const JobFacts& facts, int documentFd, const Backend::Settings& settings,
              int signalFd, Charge& charge) {
  bool cancelled = false;
  std::string streamWhy, spoolWhy;
  bool found = CountStream(facts, documentFd, settings, signalFd, charge, cancelled, streamWhy);
  if (!found && !cancelled && facts.fromFile) {
    // Given a file, no filter ran: the spooled document is the very stream
    // just counted, and options were not applied to it.
    spoolWhy = "sem filtros, o documento do spool é o próprio fluxo";
  } else if (!found && !cancelled) {
    Say("DEBUG",
        "kolvane: fluxo não contado (" + streamWhy + "); contando o documento do trabalho");
    found = CountSpool(facts, settings, signalFd, charge, cancelled, spoolWhy);
  }
  if (cancelled) return false;
  if (found) {
    Say("INFO", "kolvane: " + std::to_string(charge.pages) + " páginas × " +
                    std::to_string(charge.copies) + " cópias (" + charge.how + ")");
  } else if (facts.info.impressions >= 0) {
    charge.pages = facts.info.impressions;
    charge.copies = facts.fromFile ? facts.jobCopies : 1;
    Say("INFO", "kolvane: " + std::to_string(charge.pages) + " páginas × " +
                    std::to_string(charge.copies) + " cópias (job-impressions)");
  } else {
    charge.pages = 0;
    charge.copies = facts.fromFile ? facts.jobCopies : 1;
    Say("WARNING", "Não foi possível contar as páginas deste documento (" + streamWhy + "; " +
                       spoolWhy + "); o trabalho será contabilizado com 0 páginas.");
  }
  return true;
}

}  // namespace
namespace {

// The question to the agent and what came of it.
struct Question {
  HookConfig config;
  AgentLink::Verdict verdict;
  // The agent accounted, or may be accounting, the job: it must hear of the
  // job if it ends unprinted.
  bool accounted = false;
  static constexpr int kGoOn = -1;
};

// Tells the agent of a job it accounted that ends unprinted.
void WithdrawAccounted(const Question& question, const AgentLink::Job& job, int timeoutMs) {
  if (!question.accounted) return;
  std::string failure;
  if (!AgentLink::Tell(question.config.localPort, AgentLink::DelRequest(job), timeoutMs, failure))
    Say("DEBUG", "kolvane: DEL: " + failure);
}

// The test hook of Settings::askLatch, just before the agent is asked.
void StopAtAskLatch(const std::string& latch) {
  Fd reached(open(latch.c_str(), O_WRONLY | O_CLOEXEC));
  if (reached.fd < 0 || write(reached.fd, "a", 1) != 1) return;
  Fd go(open((latch + ".go").c_str(), O_RDONLY | O_CLOEXEC));
  char byte = 0;
  // Released all the same when the byte cannot be read.
  if (go.fd >= 0 && read(go.fd, &byte, 1) < 0) return;
}

// The job's dealings with the agent for one run: what it asks, and what the
// ledger keeps of it.
struct Asking {
  Asking(const JobFacts& facts, const Backend::Settings& settings, int signalFd, Question& question)
      : facts(facts),
        settings(settings),
        signalFd(signalFd),
        question(question),
        ledger(settings.ledgerPath, Ledger::ControlFiles(SpoolDocuments::RequestRoot(
                                        getenv("CUPS_REQUESTROOT"), getenv("CUPS_SERVERROOT")))) {}

  // The job's state in the ledger, on disk before the backend acts on it.
  // Without it a run again of this job might be charged again: said, as
  // the administrator must see it, and the job goes on.
  void Note(Ledger::State state) {
    if (facts.info.uuid.empty()) return;
    Ledger::Entry entry;
    entry.state = state;
    entry.cupsJob = facts.jobId;
    if (state == Ledger::State::kAnswered) entry.verdict = question.verdict;
    try {
      ledger.Record(facts.info.uuid, entry, time(nullptr));
    } catch (Error* failure) {
      std::unique_ptr<Error> owned(failure);
      Say("WARNING", "kolvane: o registro do trabalho não foi guardado (" + owned->message +
                         "); se o CUPS o repetir, poderá ser contabilizado de novo.");
    }
  }

  // Gives up a request that may have reached the agent: DEL, and once the
  // agent has it, "withdrawn" in the ledger. Until then the job stays
  // "asked" and owes the agent the DEL, sent again before any new question,
  // so that a request the agent kept is never followed by a second charge.
  // `await`: the agent is not known to be busy with this job's request, and
  // its reply is awaited; otherwise it reads the DEL once it is done with
  // the request. Returns whether the DEL went out.
  bool Withdraw(bool await) {
    std::string why;
    const std::string del = AgentLink::DelRequest(facts.job);
    const bool told =
        await ? AgentLink::Tell(question.config.localPort, del, settings.withdrawTimeoutMs, why)
              : AgentLink::Post(question.config.localPort, del, why);
    owesWithdrawal = !told;
    if (told)
      Note(Ledger::State::kWithdrawn);
    else
      Say("DEBUG", "kolvane: DEL: " + why);
    return told;
  }

  // One question to the agent, after the withdrawal the job owes, if any;
  // the ledger says "asked" just before the request goes.
  AgentLink::Outcome AskOnce(std::string& why) {
    if (owesWithdrawal && !Withdraw(true)) {
      why = "o agente não recebeu a retirada do pedido anterior";
      return AgentLink::Outcome::kDown;
    }
    const AgentLink::Outcome outcome = AgentLink::Ask(
        question.config.localPort, AgentLink::AccRequest(facts.job), settings.agentTimeoutMs,
        question.verdict, why, signalFd, [this] { Note(Ledger::State::kAsked); });
    switch (outcome) {
      case AgentLink::Outcome::kAnswered:
        question.accounted = true;
        Note(Ledger::State::kAnswered);
        break;
      case AgentLink::Outcome::kUnanswered:
        // The agent may have taken the job: it is withdrawn, so that the
        // next question is the job's one charge.
        Say("WARNING", "kolvane: o agente não respondeu ao pedido (" + why + "); pedido retirado.");
        Withdraw(true);
        break;
      case AgentLink::Outcome::kInterrupted:
        // Cancelled while the agent works on the request; the job ends now,
        // not when the agent is done.
        Withdraw(false);
        break;
      case AgentLink::Outcome::kStranger:
        Say("ERROR", "kolvane: " + why + "; nada foi enviado a ele.");
        break;
      case AgentLink::Outcome::kDown:
      case AgentLink::Outcome::kWithheld:
        break;
    }
    return outcome;
  }

  int AwaitAgent(std::string why);
  int WhenDown(const std::string& why);

  const JobFacts& facts;
  const Backend::Settings& settings;
  const int signalFd;
  Question& question;
  Ledger ledger;
  // A request of this job may be with the agent, unwithdrawn.
  bool owesWithdrawal = false;
};

// Where the agent's answer leaves the job: Question::kGoOn, or the exit
// status when the job ends here, or -2 when there is no answer yet.
constexpr int kNoAnswer = -2;
int AfterAsking(AgentLink::Outcome outcome) {
  switch (outcome) {
    case AgentLink::Outcome::kAnswered:
      return Question::kGoOn;
    case AgentLink::Outcome::kInterrupted:
    case AgentLink::Outcome::kWithheld:
      return CUPS_BACKEND_CANCEL;
    default:
      return kNoAnswer;
  }
}

// The job waits for the agent, in this run, asking again after pauses that
// grow to Settings::agentMaxPauseMs; a cancellation ends the wait at once.
// After hook_agent_wait seconds the run ends with CUPS_BACKEND_RETRY_CURRENT:
// the scheduler runs the job again at once, without counting it against
// its job-retry-limit (CUPS_BACKEND_RETRY would, and abort the job after
// JobRetryLimit tries), so a job outlives any outage of the agent.
int Asking::AwaitAgent(std::string why) {
  using Clock = std::chrono::steady_clock;
  Say("INFO", "O trabalho aguarda o agente Kolvane (" + why + ").");
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(question.config.agentWaitSeconds);
  long pauseMs = settings.agentFirstPauseMs;
  for (;;) {
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Say("INFO", "O trabalho continua aguardando o agente Kolvane (" + why + ").");
      return CUPS_BACKEND_RETRY_CURRENT;
    }
    struct pollfd wait = {signalFd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::min(pauseMs, left))) < 0 && errno != EINTR) {
      Say("ERROR", std::string("poll: ") + strerror(errno));
      return CUPS_BACKEND_RETRY_CURRENT;
    }
    if (TakeTerm(signalFd)) return CUPS_BACKEND_CANCEL;
    const int next = AfterAsking(AskOnce(why));
    if (next != kNoAnswer) return next;
    pauseMs = std::min(pauseMs * 2, settings.agentMaxPauseMs);
  }
}

// hook_when_agent_down applied.
int Asking::WhenDown(const std::string& why) {
  switch (question.config.whenAgentDown) {
    case HookConfig::WhenAgentDown::kRetry:
      return AwaitAgent(why);
    case HookConfig::WhenAgentDown::kCancel:
      Say("ERROR", "O agente Kolvane não respondeu (" + why + "); o trabalho foi cancelado.");
      return CUPS_BACKEND_CANCEL;
    case HookConfig::WhenAgentDown::kPrint:
      Say("WARNING", "O agente Kolvane não respondeu (" + why +
                         "); o trabalho será impresso sem contabilização.");
      question.verdict = AgentLink::Verdict();
      break;
  }
  return Question::kGoOn;
}

// The verdict: the one recorded for this job when CUPS runs it again,
// otherwise the agent's. Returns Question::kGoOn, or the job's exit status
// when it ends here.
int Ask(const JobFacts& facts, const Backend::Settings& settings, int signalFd,
        Question& question) {
  std::string warning, why;
  question.config.Load(settings.configPath.c_str(), warning);
  if (!warning.empty()) Say("WARNING", warning);
  Asking asking(facts, settings, signalFd, question);
  Ledger::Entry entry;
  if (asking.ledger.Find(facts.info.uuid, entry)) {
    if (entry.state == Ledger::State::kAnswered) {
      question.verdict = entry.verdict;
      question.accounted = true;
      Say("INFO", "Trabalho já contabilizado; vale a contabilização anterior.");
      return Question::kGoOn;
    }
    // An earlier run was stopped (or its withdrawal not taken) after its
    // request may have gone out: the agent hears of the withdrawal before it
    // is asked again.
    asking.owesWithdrawal = entry.state == Ledger::State::kAsked;
  }
  if (!settings.askLatch.empty()) StopAtAskLatch(settings.askLatch);
  // Cancelled before the question: the agent is told nothing.
  if (TakeTerm(signalFd)) return CUPS_BACKEND_CANCEL;
  Say("INFO", "Pedindo autorização de impressão ao agente Kolvane.");
  const int next = AfterAsking(asking.AskOnce(why));
  return next != kNoAnswer ? next : asking.WhenDown(why);
}

// The real backend's program, arguments and environment, made before fork:
// after it, only calls that are safe in a child of a possibly threaded
// process.
struct RealBackend {
  RealBackend(DeviceUri& uri, int argc, char** argv) : path(uri.backendPath) {
    // As the scheduler does for every backend: argv[0] is the URI without
    // its user information (every local user can read a process's
    // arguments); the credentials travel in DEVICE_URI alone.
    args.push_back(&uri.shown[0]);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "DEVICE_URI=", 11) != 0) environment.push_back(*e);
    environment.push_back("DEVICE_URI=" + uri.inner);
    for (std::string& e : environment) env.push_back(&e[0]);
    env.push_back(nullptr);
    // Written by the child, where formatting is no longer safe.
    execFailed = "ERROR: Não foi possível executar o programa de saída " + path + "\n";
  }
  std::string path;
  std::vector<char*> args;
  std::vector<std::string> environment;
  std::vector<char*> env;
  std::string execFailed;
  bool dropToUser = false;
  uid_t userId = 0;
  gid_t groupId = 0;
};

// Whose rights the real backend gets: as CUPS would run it, as root only
// when others may not execute its file, else as CUPS's unprivileged user.
// Returns Question::kGoOn or the exit status.
int ChooseRights(const std::string& cupsUser, RealBackend& real) {
  struct stat backendStatus;
  if (stat(real.path.c_str(), &backendStatus) != 0) {
    Say("ERROR", "Não foi possível examinar " + real.path + ": " + strerror(errno));
    return CUPS_BACKEND_STOP;
  }
  real.dropToUser = geteuid() == 0 && !Backend::RunsAsRoot(backendStatus.st_mode);
  if (!real.dropToUser) return Question::kGoOn;
  const struct passwd* user = getpwnam(cupsUser.c_str());
  if (user == nullptr) {
    Say("ERROR", "O usuário " + cupsUser + " não existe.");
    return CUPS_BACKEND_STOP;
  }
  real.userId = user->pw_uid;
  real.groupId = user->pw_gid;
  return Question::kGoOn;
}

// Ends this process the way the real backend ended, so CUPS sees what it
// did.
int EndLike(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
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

// Starts the real backend and waits for it; a cancellation meanwhile is
// passed on to it, and the agent hears of the withdrawal.
int RunRealBackend(const RealBackend& real, const Signals& signals, bool fromFile, int documentFd,
                   const std::function<void()>& withdraw) {
  Say("INFO", "Impressão autorizada; enviando à impressora.");
  const pid_t child = fork();
  if (child < 0) {
    Say("ERROR", std::string("fork: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &signals.previous, nullptr);
    if (!fromFile && dup2(documentFd, 0) < 0) _exit(CUPS_BACKEND_FAILED);
    if (real.dropToUser &&
        (setgroups(1, &real.groupId) != 0 || setgid(real.groupId) != 0 || setuid(real.userId) != 0))
      _exit(CUPS_BACKEND_FAILED);
    execve(real.path.c_str(), real.args.data(), real.env.data());
    if (write(2, real.execFailed.data(), real.execFailed.size()) < 0) { /* nothing more to tell */ }
    _exit(CUPS_BACKEND_FAILED);
  }
  bool termSent = false;
  for (;;) {
    struct pollfd wait = {signals.fd.fd, POLLIN, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
      Say("ERROR", std::string("poll: ") + strerror(errno));
      // Nothing else can wake this process now; the real backend decides.
      break;
    }
    if (TakeTerm(signals.fd.fd) && !termSent) {
      termSent = true;
      kill(child, SIGTERM);
      withdraw();
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return EndLike(status);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : CUPS_BACKEND_FAILED;
}


// The verdict applied: a refusal or a cancellation ends the job; otherwise
// the real backend prints it.
int PrintOrCancel(const JobFacts& facts, const Question& question, DeviceUri& uri, int argc,
                  char** argv, const Signals& signals, int documentFd,
                  const Backend::Settings& settings) {
  const AgentLink::Verdict& verdict = question.verdict;
  if (!verdict.Prints()) {
    Say("ERROR", verdict.message.empty() ? "Impressão não autorizada pelo servidor Kolvane."
                                         : verdict.message);
    return CUPS_BACKEND_CANCEL;
  }
  auto withdraw = [&] { WithdrawAccounted(question, facts.job, settings.withdrawTimeoutMs); };
  if (TakeTerm(signals.fd.fd)) {
    // Cancelled while the agent was asked: nothing has been printed.
    withdraw();
    return CUPS_BACKEND_CANCEL;
  }
  if (!verdict.message.empty()) Say("INFO", verdict.message);
  RealBackend real(uri, argc, argv);
  const int rights = ChooseRights(settings.cupsUser, real);
  if (rights != Question::kGoOn) return rights;
  if (!facts.fromFile && lseek(documentFd, 0, SEEK_SET) != 0) {
    Say("ERROR", std::string("lseek: ") + strerror(errno));
    return CUPS_BACKEND_FAILED;
  }
  return RunRealBackend(real, signals, facts.fromFile, documentFd, withdraw);
}

}  // namespace

// cupsd's own rule: a backend that others may not execute runs as root.
// Debian ships usb, lpd and dnssd as 0744 for that reason; running those as
// lp would break them.
bool Backend::RunsAsRoot(unsigned mode) { return (mode & S_IXOTH) == 0; }

// The job's road: the printer's URI, the document, the job's facts, the
// count, the question, and then the print or the end of the job.
int Backend::Run(int argc, char** argv) {
  if (argc == 1) return Discover();
  if (argc < 6 || argc > 7) return Usage(argv[0]);
  Signals signals;
  if (!signals.Open()) return CUPS_BACKEND_FAILED;
  DeviceUri uri;
  // The queue's setting is wrong, not the job: the queue stops and the job
  // waits for the administrator.
  if (!ParseUri(argv[0], uri)) return CUPS_BACKEND_STOP;
  const bool fromFile = argc == 7;
  Fd document(OpenDocument(fromFile, fromFile ? argv[6] : nullptr));
  if (document.fd < 0) return CUPS_BACKEND_FAILED;
  JobFacts facts = LearnJob(argc, argv);
  Charge charge;
  // Cancelled while counting: nothing was asked, nothing printed.
  if (!CountJob(facts, document.fd, settings_, signals.fd.fd, charge)) return CUPS_BACKEND_CANCEL;
  facts.job.pages = charge.pages;
  facts.job.copies = charge.copies;
  Question question;
  const int asked = Ask(facts, settings_, signals.fd.fd, question);
  if (asked != Question::kGoOn) return asked;
  return PrintOrCancel(facts, question, uri, argc, argv, signals, document.fd, settings_);
}
