#include "ServerMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "Server.h"
#include "ServerConfig.h"
#include "StorageFactory.h"
#include "Tracer.h"

namespace kvserver {

namespace {

const char kUsage[] =
    "Usage: kolvaneserver [-c FILE] [--ready]\n"
    "The Kolvane accounting server: registers workstations and charges their\n"
    "print jobs against quotas, prices and balances.\n"
    "\n"
    "  -c FILE   configuration file (default /etc/kolvane-server/server.conf;\n"
    "            a missing file means every default)\n"
    "  --ready   once listening, write \"kolvaneserver: listening on ADDRESS:PORT\"\n"
    "            to standard output (for scripts that wait for it)\n"
    "  --help    this text\n"
    "\n"
    "Stops cleanly on SIGTERM or SIGINT. Exit status: 0 after a stop, 1 when\n"
    "it cannot start, 2 on a usage error.\n";

Server* running = nullptr;

extern "C" void OnStopSignal(int) {
  if (running) running->Stop();
}

// Each kept connection is a descriptor: take as many as the connections
// need, or all the process may have. When that is fewer, the connection bound
// comes down to fit, so that the store and the listener always find one.
void RaiseDescriptorLimit(Server::Settings& settings) {
  const rlim_t margin = 64;
  const rlim_t goal = static_cast<rlim_t>(settings.maxConnections) + margin;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < goal) {
    struct rlimit higher = {goal, goal};
    if (setrlimit(RLIMIT_NOFILE, &higher) == 0) return;  // allowed with CAP_SYS_RESOURCE
  }
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? goal : std::min(goal, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < goal) {
    settings.maxConnections = limit.rlim_cur > margin ? limit.rlim_cur - margin : 1;
    Kolvane::Tracer("Server").printQuietly("descriptor limit %llu: at most %zu connections",
                                           static_cast<unsigned long long>(limit.rlim_cur),
                                           settings.maxConnections);
  }
}

// Trace lines go through the standard error stream; with a log file
// configured, the stream's descriptor becomes that file.
bool OpenLog(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  fchmod(fd, 0640);
  fflush(stderr);
  dup2(fd, STDERR_FILENO);
  close(fd);
  return true;
}

int Serve(const ServerConfig& config, bool ready) {
  // SQLite by default; a PostgreSQL connection string when several server
  // instances share one database cluster.
  std::unique_ptr<Storage> storage = StorageFactory::Open(config.database);
  Server server(*storage, config.server);
  int port = server.Listen(config.listen, config.port);
  running = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  Kolvane::Tracer("Server").printQuietly("listening on %s:%d, database %s", config.listen.c_str(),
                                         port, config.database.c_str());
  sd_notify(0, "READY=1");
  if (ready) {
    // Straight to the descriptor: the line must not wait in a buffer.
    dprintf(STDOUT_FILENO, "kolvaneserver: listening on %s:%d\n", config.listen.c_str(), port);
  }
  server.Run();
  running = nullptr;
  sd_notify(0, "STOPPING=1");
  return 0;
}

}  // namespace

int ServerMain(int argc, char** argv) {
  std::string path = ServerConfig::kDefaultPath;
  bool ready = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--ready") {
      ready = true;
      continue;
    }
    if (arg == "-c" && i + 1 < argc) {
      path = argv[++i];
      continue;
    }
    fprintf(stderr, "kolvaneserver: unknown argument %s\nTry 'kolvaneserver --help'.\n",
            arg.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  ServerConfig config;
  bool missing = false;
  std::string error;
  if (!config.Load(path, missing, error) || !OpenLog(config.log, error)) {
    fprintf(stderr, "kolvaneserver: %s\n", error.c_str());
    return 1;
  }
  if (missing) Kolvane::Tracer("Server").printQuietly("no %s: defaults", path.c_str());
  // Room for every connection, the store's files and a margin.
  RaiseDescriptorLimit(config.server);
  try {
    return Serve(config, ready);
  } catch (const std::exception& e) {
    Kolvane::Tracer("Server").printQuietly("cannot serve: %s", e.what());
    fprintf(stderr, "kolvaneserver: %s\n", e.what());
    return 1;
  }
}

}  // namespace kvserver
