// The sender's exchange with the accounting server, over a socket pair whose
// other end plays the server in the same thread: before each exchange it
// holds the whole reply, after it the test takes the message that arrived.
// Each iteration therefore includes the server side's send and receive (two
// system calls) besides the agent's own work.
//
// BM_ServerExchange: KolvaneServer::AddClientJob (the message sent, the reply
// read and parsed). BM_SenderJob: ClientJobRegisterer::AddClientJob, the
// sender's whole step for one job: the message built, the exchange, the
// answer put into the request record.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

// The server's end of the pair; the agent's end is adopted by the
// KolvaneServer, whose connection closes it.
class ServerEnd {
 public:
  // Returns the agent's end, or -1 when no pair could be made.
  int Open() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    fd = pair[1];
    return pair[0];
  }
  ~ServerEnd() {
    if (fd >= 0) close(fd);
  }

  // Far below the socket's buffer: never blocks.
  bool Reply() {
    const size_t size = sizeof kServerReply - 1;
    return send(fd, kServerReply, size, MSG_DONTWAIT) == static_cast<ssize_t>(size);
  }
  // The message the agent sent (all of it: one short send arrives whole).
  bool Take() {
    const ssize_t n = recv(fd, received, sizeof received, MSG_DONTWAIT);
    if (n <= 0) return false;
    length = static_cast<size_t>(n);
    return true;
  }
  bool TookJobMessage() const {
    return length == sizeof kJobMessage - 1 && memcmp(received, kJobMessage, length) == 0;
  }

 private:
  int fd = -1;
  char received[4096];
  size_t length = 0;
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
    if (!peer.Reply()) {
      benchcheck::Fail(state, "the server's end could not reply");
      break;
    }
    try {
      server.AddClientJob(message, jobId, status, text);
    } catch (Error* error) {
      benchcheck::Fail(state, error->message);
      delete error;
      break;
    }
    if (!peer.Take()) {
      benchcheck::Fail(state, "no message reached the server's end");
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
    if (!peer.Reply()) {
      benchcheck::Fail(state, "the server's end could not reply");
      break;
    }
    args.state = ClientJobRegisterer::Args::kQueued;
    registerer.AddClientJob(&args);
    if (args.status != 0 || !peer.Take()) {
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
