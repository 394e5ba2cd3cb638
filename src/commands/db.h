#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "guarded.h"

namespace parlova {

// The process's single SQLite connection.
class DbConnection {
 public:
  explicit DbConnection(sqlite3* handle) : handle_(handle) {}
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection() {
    if (handle_) sqlite3_close_v2(handle_);
  }
  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_;
};

// The database behind one lock, held for each whole operation. A lock whose holder failed
// half-way answers "db poisoned".
class Db {
 public:
  Db(sqlite3* handle, std::filesystem::path path) : conn_(handle), path_(std::move(path)) {}
  Guarded<DbConnection>& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }

  // The connection's lock; throws CommandError("db poisoned") when it is poisoned.
  Guarded<DbConnection>::Lock lock();

 private:
  Guarded<DbConnection> conn_;
  std::filesystem::path path_;
};

// Opens (creating folders and tables as needed) $HOME/Parlova/parlova.db.
// Throws std::runtime_error with the reason.
std::shared_ptr<Db> open_database();
std::shared_ptr<Db> open_database_at(const std::filesystem::path& file);

}  // namespace parlova
