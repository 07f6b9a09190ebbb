// The sender's exchange with the accounting server, over a socket pair whose
// other end plays the server on a thread of its own, answering each message
// as it arrives. Each iteration therefore includes the server side's receive
// and send and two thread wake-ups besides the agent's own work.
//
// BM_ServerExchange: KolvaneServer::AddClientJob (the message sent, the reply
// read and parsed). BM_SenderJob: ClientJobRegisterer::AddClientJob, the
// sender's whole step for one job: the message built, the exchange, the
// answer put into the request record.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "AppBase.h"
#include "BenchCheck.h"
#include "BenchDir.h"
#include "BenchHooks.h"
#include "ClientJobRegisterer.h"
#include "Error.h"
#include "KolvaneServer.h"

namespace {

const char kJobFields[] = "101\talice\tlaser-1\t3\t1\tws01\t0";
const long kRegistrationId = 123456;
const char kJobMessage[] = "ACC\t123456\t101\talice\tlaser-1\t3\t1\tws01\t0\n";
const char kServerReply[] = "0\t1001\tImpressão contabilizada.\n";
const char kUserMessage[] = "Impressão contabilizada.";

// The server's end of the pair, on a thread of its own that answers each
// message as it arrives, as a server does: a reply waiting before the message
// went out would be unasked bytes, which cost the agent its connection. The
// agent's end is adopted by the KolvaneServer, whose connection closes it.
class ServerEnd {
 public:
  // Returns the agent's end, or -1 when no pair could be made.
  int Open() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    fd = pair[1];
    answerer = std::thread([this] { Answer(); });
    return pair[0];
  }
  ~ServerEnd() {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    answerer.join();
    close(fd);
  }

  // Whether every message so far was answered, and the last was the job's.
  bool TookJobMessage() {
    std::lock_guard<std::mutex> hold(lock);
    return !failed && last == kJobMessage;
  }

 private:
  void Answer() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> hold(lock);
          last = pending.substr(0, end + 1);
        }
        pending.erase(0, end + 1);
        const size_t size = sizeof kServerReply - 1;
        if (send(fd, kServerReply, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
          std::lock_guard<std::mutex> hold(lock);
          failed = true;
          return;
        }
      }
    }
  }

  int fd = -1;
  std::thread answerer;
  std::mutex lock;
  std::string last;  // guarded by lock
  bool failed = false;  // guarded by lock
};

// The replay run is never started: the records stay in the private directory.
void NoRun(void* (*)(void*), void*) {}

void BM_ServerExchange(benchmark::State& state) {
  ServerEnd peer;
  KolvaneServer server(false);
  server.client->fd = peer.Open();  // an open connection: Open keeps it
  if (server.client->fd < 0) {
    benchcheck::Fail(state, "socketpair failed");
    return;
  }
  std::string message = kJobMessage;
  long jobId = 0;
  short status = -1;
  std::string text;
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) {
    try {
      server.AddClientJob(message, jobId, status, text);
    } catch (Error* error) {
      benchcheck::Fail(state, error->message);
      delete error;
      break;
    }
  }
  benchhooks::CountTraceLines(state, before);
  if (state.error_occurred()) return;
  if (!peer.TookJobMessage() || status != 0 || jobId != 1001 || text != kUserMessage)
    benchcheck::Fail(state, "the exchange did not carry the expected bytes");
}
BENCHMARK(BM_ServerExchange);

void BM_SenderJob(benchmark::State& state) {
  // Failures are logged: into the private directory, never /var/log.
  BenchDir dir;
  AppBase app(static_cast<AppBase::TypeClient>(4), "bench", "", "", "");
  app.eventLogPath = dir / "events.log";
  app.jobLogPath = dir / "jobs.log";
  app.offlineState.startRun = &NoRun;
  ServerEnd peer;
  app.server.client->fd = peer.Open();
  if (app.server.client->fd < 0) {
    benchcheck::Fail(state, "socketpair failed");
    return;
  }
  ClientJobRegisterer registerer(app);
  registerer.registrationId = kRegistrationId;
  ClientJobRegisterer::Args args;
  args.kind = 1;
  args.text = kJobFields;
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) {
    args.state = ClientJobRegisterer::Args::kQueued;
    registerer.AddClientJob(&args);
    if (args.status != 0) {
      benchcheck::Fail(state, "the job was not accounted: the exchange failed");
      break;
    }
  }
  benchhooks::CountTraceLines(state, before);
  // No unregistration goes out at the end.
  registerer.registrationId = 0;
  if (state.error_occurred()) return;
  if (!peer.TookJobMessage() || args.jobId != 1001 || args.message != kUserMessage)
    benchcheck::Fail(state, "the exchange did not carry the expected bytes");
}
BENCHMARK(BM_SenderJob);

}  // namespace
