/*
 * Reads the global options, finds the database, opens its store and runs one command on it,
 * turning each outcome into an exit status. The configuration file is loaded only when --database
 * gave nothing. Errors go to standard error, so standard output carries only the command's results
 * or the requested help.
 */
#include "AdmMain.h"

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AdmCommand.h"
#include "ServerConfig.h"
#include "StorageFactory.h"

namespace kvadm {

namespace {

void Usage(std::ostream& out) {
  out << "usage: kolvaneadm [--config FILE] [--database DB] COMMAND...\n"
         "Administers the kolvane accounting server's store: the database of\n"
         "--database, or else the one FILE names (default "
      << kvserver::ServerConfig::kDefaultPath
      << ").\nDB is a SQLite file or a PostgreSQL connection (postgresql://... or\n"
         "\"host=... dbname=...\"). Commands:\n"
      << AdmCommand::kUsage;
}

}  // namespace

int AdmMain(int argc, char** argv) {
  std::string configPath = kvserver::ServerConfig::kDefaultPath;
  std::string database;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    }
    // Global options count only before the first command word; later ones are passed on to
    // AdmCommand as they stand. When one is repeated, the last value wins.
    if ((arg == "--config" || arg == "--database") && words.empty()) {
      if (i + 1 == argc) {
        std::cerr << "kolvaneadm: " << arg << " needs a value\n";
        return 2;
      }
      (arg == "--config" ? configPath : database) = argv[++i];
      continue;
    }
    words.push_back(arg);
  }
  if (words.empty()) {
    Usage(std::cerr);
    return 2;
  }
  if (database.empty()) {
    kvserver::ServerConfig config;
    bool missing = false;
    std::string error;
    if (!config.Load(configPath, missing, error)) {
      std::cerr << "kolvaneadm: " << error << "\n";
      return 1;
    }
    database = config.database;
  }
  try {
    std::unique_ptr<kvserver::Storage> store = kvserver::StorageFactory::Open(database);
    AdmCommand command(*store, std::cout, time(nullptr));
    command.Run(words);
  } catch (const AdmCommand::UsageError& error) {
    std::cerr << "kolvaneadm: " << error.what() << "\n";
    Usage(std::cerr);
    return 2;
  } catch (const kvserver::StorageError& error) {
    // No usage text here: the command line was understood, and the store failed.
    std::cerr << "kolvaneadm: " << error.what() << "\n";
    return 1;
  }
  // Buffered output may fail only when flushed, so the stream is tested afterwards; a full disk
  // then gives status 1.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace kvadm
