#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PgCluster.h"
#include "PostgresStorage.h"
#include "SqliteStorage.h"
#include "Storage.h"

// The store engines every storage test runs against. Adding an engine is one
// line in Engines(): a name and a way to open a store whose data lives in
// `dir` (opening the same `dir` again must reopen the same data).
struct StorageEngine {
  std::string name;
  std::function<std::unique_ptr<kvserver::Storage>(const std::string& dir)> open;
};

inline std::vector<StorageEngine> Engines() {
  return {
      {"sqlite",
       [](const std::string& dir) {
         return std::make_unique<kvserver::SqliteStorage>(dir + "/accounting.db");
       }},
      {"postgresql",
       [](const std::string& dir) {
         return std::make_unique<kvserver::PostgresStorage>(PgCluster::SharedDatabase(dir));
       }},
  };
}

inline std::ostream& operator<<(std::ostream& out, const StorageEngine& engine) {
  return out << engine.name;
}
