/*
 * The setting's text alone picks the engine; no file or connection is tried first.
 */
#include "StorageFactory.h"

#include "PostgresStorage.h"
#include "SqliteStorage.h"

namespace kvserver {

bool StorageFactory::IsPostgres(const std::string& database) {
  // The leading slash keeps "/srv/dbname=x.db" a SQLite path although it contains "dbname=".
  return database.compare(0, 13, "postgresql://") == 0 ||
         database.compare(0, 11, "postgres://") == 0 ||
         (database.find("dbname=") != std::string::npos && database[0] != '/');
}

std::unique_ptr<Storage> StorageFactory::Open(const std::string& database) {
  if (IsPostgres(database)) return std::make_unique<PostgresStorage>(database);
  return std::make_unique<SqliteStorage>(database);
}

}  // namespace kvserver
