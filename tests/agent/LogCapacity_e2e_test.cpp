// How many jobs' traces the events log keeps, end to end: the real
// kolvaneclient in the sandbox, the simulated accounting server, and fifty
// thousand ordinary jobs from the hook's side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "ErrorLog.h"
#include "HookTest.h"

namespace {

std::string HostName() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// A job as the backend asks about it: job id, user, printer, pages, copies,
// this host, a title of a usual length.
std::string Job(int id) {
  return "ACC\t" + std::to_string(id) + "\troot\tlaser-1\t3\t1\t" + HostName() +
         "\tQuarterly report " + std::to_string(id) + ".pdf\n";
}

class LogCapacityTest : public HookTest {};

// The ten generations keep at least the last fifty thousand ordinary jobs'
// trace: the first of them is still there after the fifty thousandth.
TEST_F(LogCapacityTest, TenGenerationsKeepTheTraceOfFiftyThousandJobs) {
  constexpr int kJobs = 50000;
  StartAgent("server=127.0.0.1\nport=7000\n");
  EXPECT_EQ("0\t1\t\n", Ask(Job(0)));
  const auto start = std::chrono::steady_clock::now();
  // Several hooks at once, as CUPS runs one backend per printer: the agent
  // serves them one at a time all the same.
  const int answered = AskMany(
      sandbox, kJobs - 1, 3, [](int i) { return Job(i + 1); },
      [](int, const std::string& reply) { return reply.compare(0, 2, "0\t") == 0; });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(kJobs - 1, answered);

  const std::string first = ":AppBase:request: " + Job(0);
  int found = -1;
  size_t bytes = 0;
  for (int generation = 0; generation < 10; ++generation) {
    const std::string text = ReadFile(sandbox.EventsLog(generation));
    bytes += text.size();
    if (text.find(first) != std::string::npos) found = generation;
  }
  EXPECT_GE(found, 0) << "the first job's trace was rotated away";
  // The figures behind it, for the record.
  const double perJob = static_cast<double>(bytes) / kJobs;
  std::cout << kJobs << " jobs in " << seconds << " s; " << bytes << " bytes of events log, "
            << perJob << " per job; the first job in generation " << found << "; a generation of "
            << ErrorLog::kDefaultMaxBytes << " bytes holds about "
            << static_cast<long>(ErrorLog::kDefaultMaxBytes / perJob) << " jobs\n";
}

}  // namespace
