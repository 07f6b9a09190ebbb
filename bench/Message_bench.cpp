// Building and splitting the per-job messages: the job accounting message the
// sender builds for the server, the reply the receiver builds for the hook,
// and the split of the hook's request that the accounting decision makes.
//
// The sender's and the receiver's builders are a few lines inside
// ClientJobRegisterer::AddClientJob and AppBase::handleRequest, not callable on
// their own; these benchmarks make the same calls on the runtime's Socket (a
// scratch socket never connected for the sender, the connection's socket for
// the receiver). Exchange_bench.cpp measures the sender's real code whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchCheck.h"
#include "BenchHooks.h"
#include "Socket.h"
#include "Split.h"

namespace {

// The hook's fields as the receiver queues them (the request less "ACC", its
// separator and its line feed, then the offline flag).
const char kJobFields[] = "101\talice\tlaser-1\t3\t1\tws01\t0";
const long kRegistrationId = 123456;
const char kJobMessage[] = "ACC\t123456\t101\talice\tlaser-1\t3\t1\tws01\t0\n";
const char kHookRequest[] = "ACC\t101\talice\tlaser-1\t3\t1\tws01\n";
const char kHookReply[] = "0\t1001\tImpressão contabilizada.\n";

// As the sender builds it: a fresh scratch socket per message (its
// constructor and destructor trace lines), the fields, the terminator.
std::string BuildJobMessage(long registrationId, const std::string& fields) {
  Socket scratch;
  scratch.Add("ACC");
  scratch.Add(std::to_string(registrationId).c_str());
  scratch.Add(fields.c_str());
  scratch.End();
  return scratch.buffer;
}

// As the receiver writes numbers into its reply.
std::string Decimal(long value) {
  char text[30];
  snprintf(text, sizeof text, "%ld", value);
  return text;
}

void BM_BuildJobMessage(benchmark::State& state) {
  const std::string fields = kJobFields;
  if (BuildJobMessage(kRegistrationId, fields) != kJobMessage) {
    benchcheck::Fail(state, "the job message is not the expected bytes");
    return;
  }
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) {
    std::string message = BuildJobMessage(kRegistrationId, fields);
    benchmark::DoNotOptimize(message.data());
  }
  benchhooks::CountTraceLines(state, before);
}
BENCHMARK(BM_BuildJobMessage);

void BM_BuildHookReply(benchmark::State& state) {
  // The accepted connection's socket exists before the reply is built.
  Socket connection;
  const short status = 0;
  const long jobId = 1001;
  const std::string message = "Impressão contabilizada.";
  const uint64_t before = benchhooks::TraceLinesOnThisThread();
  for (auto _ : state) {
    connection.Clear();
    connection.Add(Decimal(status).c_str());
    connection.Add(Decimal(jobId).c_str());
    connection.Add(message.c_str());
    connection.End();
    benchmark::DoNotOptimize(connection.buffer.data());
    benchmark::ClobberMemory();
  }
  benchhooks::CountTraceLines(state, before);
  if (connection.buffer != kHookReply)
    benchcheck::Fail(state, "the reply is not the expected bytes");
}
BENCHMARK(BM_BuildHookReply);

void BM_SplitHookRequest(benchmark::State& state) {
  const std::string request = kHookRequest;
  std::vector<std::string> split;
  for (auto _ : state) {
    // As the accounting decision does: the request's line feed off, then
    // the fields.
    std::string fields = request;
    if (!fields.empty() && fields.back() == '\n') fields.pop_back();
    split = kvlib::algorithm::Split(fields, '\t');
    benchmark::DoNotOptimize(split.data());
  }
  if (split.size() != 7 || split[6] != "ws01") benchcheck::Fail(state, "the split is wrong");
}
BENCHMARK(BM_SplitHookRequest);

}  // namespace
