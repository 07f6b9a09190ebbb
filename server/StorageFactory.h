#pragma once

#include <memory>
#include <string>

#include "Storage.h"

namespace kvserver {

// Opens the store the configuration's database setting names: a PostgreSQL
// connection (a "postgresql://" or "postgres://" URI, or a libpq key=value
// string with a dbname, e.g. "host=/run/postgresql dbname=kolvane"), else a
// SQLite file at that path. Throws StorageError as the engine's constructor.
// Any thread.
class StorageFactory {
 public:
  static std::unique_ptr<Storage> Open(const std::string& database);
  static bool IsPostgres(const std::string& database);
};

}  // namespace kvserver
