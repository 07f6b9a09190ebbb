/*
 * Reads the options, opens the store and runs the report server on it until a stop signal arrives.
 * A database given on the command line wins, and the configuration file is then not read at all.
 * Bad options return before anything is opened; exceptions from opening or serving become a
 * message and exit status 1.
 */
#include "ReportMain.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "ReportPage.h"
#include "ReportServer.h"
#include "ServerConfig.h"
#include "StorageFactory.h"

namespace kvserver {

namespace {

const char kUsage[] =
    "usage: kolvanereport [--config FILE] [--database DB] [--listen ADDRESS] [--port N]\n"
    "                     [--days N]\n"
    "Serves the read-only web report of the kolvane accounting server: pages\n"
    "printed per user and per printer on each of the last N UTC days (default\n"
    "31; a request may ask ?days=N, at most 366), on ADDRESS:N (default\n"
    "127.0.0.1:7080). The store is DB, or else the database FILE names\n"
    "(default /etc/kolvane-server/server.conf).\n";

// A whole number in [low, high], or -1.
long Number(const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // 12x fails because parsing stops at the x; empty text needs its own test, as its end pointer
  // also stands on the final zero. A number too big for long comes back as LONG_MAX and fails the
  // range used here.
  if (text.empty() || *end != '\0' || value < low || value > high) return -1;
  return value;
}

}  // namespace

int ReportMain(int argc, char** argv) {
  std::string configPath = ServerConfig::kDefaultPath;
  std::string database;
  ReportServer::Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // The options from here on take a value, so one standing last is a usage error.
    if (i + 1 == argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    long number = 0;
    if (arg == "--config")
      configPath = value;
    else if (arg == "--database")
      database = value;
    else if (arg == "--listen")
      settings.address = value;
    else if (arg == "--port" && (number = Number(value, 1, 65535)) > 0)
      settings.port = static_cast<int>(number);
    else if (arg == "--days" && (number = Number(value, 1, ReportPage::kMaxDays)) > 0)
      settings.days = static_cast<int>(number);
    else {
      std::cerr << "kolvanereport: bad option " << arg << " " << value << "\n" << kUsage;
      return 2;
    }
  }
  if (database.empty()) {
    ServerConfig config;
    bool missing = false;
    std::string error;
    if (!config.Load(configPath, missing, error)) {
      std::cerr << "kolvanereport: " << error << "\n";
      return 1;
    }
    database = config.database;
  }
  // The stop signals are read from a descriptor the loop polls.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked first, or a signal would end the process by its default action instead of waiting in
  // the descriptor.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  try {
    std::unique_ptr<Storage> store = StorageFactory::Open(database);
    // Declared after the store it refers to, so it is destroyed first.
    ReportServer server(*store, settings, [] { return static_cast<int64_t>(time(nullptr)); });
    server.Listen();
    std::cerr << "kolvanereport: serving on " << settings.address << ":" << server.port()
              << std::endl;
    // Sent after Listen, so that whatever waits for readiness can connect at once.
    sd_notify(0, "READY=1");
    server.Serve(stopFd);
  } catch (const std::exception& error) {
    std::cerr << "kolvanereport: " << error.what() << "\n";
    close(stopFd);
    return 1;
  }
  close(stopFd);
  return 0;
}

}  // namespace kvserver
