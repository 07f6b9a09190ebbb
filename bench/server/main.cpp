// kvserverbench: measures the accounting server. See kUsage.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Accountant.h"
#include "BenchAgents.h"
#include "CountingStorage.h"
#include "Error.h"
#include "Hooks.h"
#include "PgCluster.h"
#include "Request.h"
#include "Server.h"
#include "StorageFactory.h"

namespace {

// The server's trace lines: DIR/server.log, as the server's events log is a
// file; standard error until it is open.
FILE* traceFile = nullptr;

}  // namespace

namespace Kolvane {

// Adds the line feed itself. Each line is a single fprintf call, which locks the stream, so lines
// from different threads do not mix.
void Log(const char* line) { fprintf(traceFile ? traceFile : stderr, "%s\n", line); }

// Takes ownership of the error: the caller must not use it afterwards.
void Report(Error* error) {
  fprintf(stderr, "kvserverbench: %s\n", error->message.c_str());
  delete error;
}

}  // namespace Kolvane

namespace {

const char kUsage[] =
    "Usage: kvserverbench accounting --engine sqlite|postgres --dir DIR --agents N\n"
    "                    [--warmup MS] [--measure MS]\n"
    "       kvserverbench idle --port PORT --agents N\n"
    "\n"
    "accounting: runs the accounting server's event loop in this process on a\n"
    "fresh store (SQLite: DIR/bench.db; PostgreSQL: a private cluster started\n"
    "in DIR), connects N agents over loopback that each send one job at a time,\n"
    "and counts the jobs answered per second and each job's latency. Then the\n"
    "floor: the same jobs straight into a second fresh store through the same\n"
    "accounting rules, grouped into commits exactly as the server grouped\n"
    "them, without network or event loop. Prints one line of tab-separated\n"
    "figures: engine, agents, jobs/s, p50 us, p99 us, commits, jobs per commit,\n"
    "floor jobs/s, server/floor.\n"
    "idle: connects and registers N agents to a running server on\n"
    "127.0.0.1:PORT, prints 'held N', and keeps them idle until standard input\n"
    "ends (for measuring the server's memory per kept connection).\n";

struct Options {
  std::string mode, engine = "sqlite", dir;
  int agents = 1, port = 0, warmupMs = 1000, measureMs = 5000;
};

// Reads name and value pairs after the mode. A number that atoi cannot read becomes 0, which the
// checks below refuse for the agents and, in idle mode, for the port.
bool Parse(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--engine") options.engine = value;
    else if (name == "--dir") options.dir = value;
    else if (name == "--agents") options.agents = atoi(value.c_str());
    else if (name == "--port") options.port = atoi(value.c_str());
    else if (name == "--warmup") options.warmupMs = atoi(value.c_str());
    else if (name == "--measure") options.measureMs = atoi(value.c_str());
    else return false;
  }
  // Program name, mode and whole pairs make an even argc: "kvserverbench idle --port 9100 --agents
  // 50" has 6. An odd one means a last name without its value, which the loop above passes over.
  if (argc % 2 != 0 || options.agents < 1) return false;
  if (options.mode == "idle") return options.port > 0;
  return options.mode == "accounting" && !options.dir.empty() &&
         (options.engine == "sqlite" || options.engine == "postgres");
}

// A descriptor per agent, and some: the agents' ends in one process, the
// server's in another.
void RaiseDescriptorLimit(int agents) {
  // The extra 256 cover the descriptors that are not agents' sockets: 1000 agents ask for 1256.
  const rlim_t goal = static_cast<rlim_t>(agents) + 256;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= goal) return;
  limit.rlim_cur = goal;
  // The soft limit may not exceed the hard one, so both go up. Raising the hard limit needs the
  // privilege for it; without that setrlimit fails and the process ends here.
  if (limit.rlim_max < goal) limit.rlim_max = goal;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    perror("kvserverbench: setrlimit(RLIMIT_NOFILE)");
    exit(1);
  }
}

// Reorders `values`, which is harmless to later calls since the rank depends only on the set of
// values. The rank is cut to a whole index: for 200 values, 0.99 * 199 = 197.01 picks index 197 in
// sorted order, and 0.5 picks index 99.
uint32_t Percentile(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
  return values[rank];
}

// The stores of one run: the server's and the floor's, both fresh.
struct Stores {
  // Null for SQLite. For PostgreSQL it must live as long as any storage opened on the strings
  // below, so Stores is made before those storages and destroyed after them.
  std::unique_ptr<PgCluster> cluster;
  std::string server, floor;

  explicit Stores(const Options& options) {
    if (options.engine == "sqlite") {
      server = options.dir + "/bench.db";
      floor = options.dir + "/floor.db";
      // SQLite's side files go with the database: an old write-ahead log must not meet a new
      // database of the same name. Files that do not exist make unlink fail, which is ignored.
      for (const std::string& path : {server, floor})
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
      return;
    }
    cluster = std::make_unique<PgCluster>();
    cluster->CreateDatabase("bench");
    cluster->CreateDatabase("floor");
    server = cluster->ConnectionString("bench");
    floor = cluster->ConnectionString("floor");
  }
};

// The floor: the jobs the server accounted, in its commits' sizes, straight
// into the engine. Returns jobs per second.
double Floor(const std::string& database, const std::vector<int>& batches, int agents) {
  std::unique_ptr<kvserver::Storage> storage = kvserver::StorageFactory::Open(database);
  kvserver::Accountant accountant(*storage, kvserver::Accountant::Settings{});
  std::vector<int64_t> registration(static_cast<size_t>(agents));
  for (int i = 0; i < agents; ++i)
    registration[static_cast<size_t>(i)] =
        storage->RegisterWorkstation("bench" + std::to_string(i), time(nullptr));
  // The requests, parsed before the clock starts: the floor is the store's.
  std::vector<kvserver::Request> requests;
  int64_t total = 0;
  for (int size : batches) total += size;
  requests.reserve(static_cast<size_t>(total));
  // Deals the jobs out to the agents in turn, with the fields BenchAgents::SendJob writes, less
  // the line feed. With 3 agents, n = 4 is agent 1's second job, "1-2", with 1 + 2 % 5 = 3 in the
  // field after the printer.
  for (int64_t n = 0; n < total; ++n) {
    const int index = static_cast<int>(n % agents);
    const std::string job = std::to_string(index) + "-" + std::to_string(n / agents + 1);
    const std::string line =
        "ACC\t" + std::to_string(registration[static_cast<size_t>(index)]) + "\t" + job +
        "\tuser" + std::to_string(index % 200) + "\tlaser-" + std::to_string(index % 10) +
        "\t" + std::to_string(1 + (n / agents + 1) % 5) + "\t1\tbench" +
        std::to_string(index) + "\tbench job " + job + "\t0";
    requests.push_back(kvserver::Request::Parse(line));
  }
  const int64_t start = NowUs();
  size_t next = 0;
  // `total` is the sum of these sizes, so `next` uses up the requests exactly as the last batch
  // ends.
  for (int size : batches) {
    storage->Begin();
    // One time for all jobs of a transaction.
    const int64_t now = time(nullptr);
    for (int k = 0; k < size; ++k) accountant.Job(requests[next++], now);
    storage->Commit();
  }
  return static_cast<double>(total) / (static_cast<double>(NowUs() - start) / 1e6);
}

// The agents' side, in a child process: a process may hold only so many
// descriptors (20,000 on some machines, without the right to raise it), and
// 10,000 agents and their 10,000 server ends would not fit in one. Writes
// "jobs seconds p50 p99" to `out`.
[[noreturn]] void AgentsChild(const Options& options, int port, int out) {
  // Both ways out use _exit: the child holds copies of the parent's store, server and cluster
  // objects, and must neither run their destructors nor return into Accounting.
  try {
    RaiseDescriptorLimit(options.agents);
    BenchAgents agents(port, options.agents);
    BenchAgents::Figures figures = agents.Run(options.warmupMs, options.measureMs);
    dprintf(out, "%lld %.6f %u %u\n", static_cast<long long>(figures.jobs), figures.seconds,
            Percentile(figures.latency, 0.5), Percentile(figures.latency, 0.99));
    _exit(0);
  } catch (const std::exception& e) {
    fprintf(stderr, "kvserverbench: agents: %s\n", e.what());
    _exit(1);
  }
}

int Accounting(const Options& options) {
  // For the server's ends of the connections; the child makes the same call for the agents' ends.
  RaiseDescriptorLimit(options.agents);
  traceFile = fopen((options.dir + "/server.log").c_str(), "we");
  if (!traceFile) throw std::runtime_error("cannot write " + options.dir + "/server.log");
  Stores stores(options);
  std::unique_ptr<kvserver::Storage> storage = kvserver::StorageFactory::Open(stores.server);
  CountingStorage counting(*storage);
  kvserver::Server::Settings settings;
  settings.maxConnections = static_cast<size_t>(options.agents) + 64;
  settings.maxPerAddress = options.agents + 64;
  // Agents send one job at a time; the bench measures the store, not the
  // rate bound.
  settings.rate = 1000000;
  settings.burst = 1000000;
  kvserver::Server server(counting, settings);
  // Port 0 lets the system choose a free one. This comes before the fork, so the child simply
  // inherits the number.
  const int port = server.Listen("127.0.0.1", 0);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Output still in stdio buffers would be copied into the child by fork and could be written
  // twice.
  fflush(nullptr);
  // Forked before the loop thread starts: the child gets only the calling thread, and a lock held
  // by another would stay locked there for good.
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipeFds[0]);
    AgentsChild(options, port, pipeFds[1]);
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the pipe when the child exits.
  close(pipeFds[1]);
  std::thread loop([&server] { server.Run(); });
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The server runs until the child has ended. The join has to come before the throw below, as
  // destroying a joinable thread terminates the program, and before Batches is read, as the loop
  // thread fills it.
  server.Stop();
  loop.join();
  long long jobs = 0;
  double seconds = 0;
  unsigned p50 = 0, p99 = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      sscanf(result.c_str(), "%lld %lf %u %u", &jobs, &seconds, &p50, &p99) != 4)
    throw std::runtime_error("the agents failed");
  const std::vector<int>& batches = counting.Batches();
  // Counts every charge committed, including those of the warm-up and the last awaited replies, so
  // it is normally larger than `jobs`.
  int64_t committed = 0;
  for (int size : batches) committed += size;
  const double floor = Floor(stores.floor, batches, options.agents);
  // Only the measured window counts here: 5000 jobs in 5 s are 1000 per second, and against a
  // floor of 4000 the last column shows 0.25.
  const double rate = static_cast<double>(jobs) / seconds;
  printf("%s\t%d\t%.0f\t%u\t%u\t%zu\t%.1f\t%.0f\t%.2f\n", options.engine.c_str(),
         options.agents, rate, p50, p99, batches.size(),
         batches.empty() ? 0.0 : static_cast<double>(committed) / static_cast<double>(batches.size()),
         floor, rate / floor);
  return 0;
}

int Idle(const Options& options) {
  RaiseDescriptorLimit(options.agents);
  BenchAgents agents(options.port, options.agents);
  printf("held %d\n", options.agents);
  // Standard output to a pipe is buffered in full, so without this a script waiting for the line
  // would not get it while the agents are held.
  fflush(stdout);
  char byte;
  // Input bytes are ignored; only its end or a read error ends the wait. The connections close
  // when `agents` is destroyed on return.
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

// Exit status 0 means the run finished or help was asked for, 1 that it failed, and 2 that the
// arguments were wrong.
int main(int argc, char** argv) {
  Options options;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!Parse(argc, argv, options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  try {
    return options.mode == "idle" ? Idle(options) : Accounting(options);
  } catch (const std::exception& e) {
    fprintf(stderr, "kvserverbench: %s\n", e.what());
    return 1;
  }
}
