/*
 * Opens the SQLite file and shares its one connection under a lock. open_database() chooses the
 * path, open_database_at() opens it and gives the handle to a Db, which closes it in the end.
 */
#include "commands/db.h"

#include <stdexcept>

#include "errors.h"
#include "platform/paths.h"

namespace parlova {

Guarded<DbConnection>::Lock Db::lock() {
  auto l = conn_.lock();
  if (!l) fail("db poisoned");
  return std::move(*l);
}

std::shared_ptr<Db> open_database_at(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close; a failed open can still
    // leave a handle to release.
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close_v2(handle);
    throw std::runtime_error(msg);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  return std::make_shared<Db>(handle, file);
}

std::shared_ptr<Db> open_database() {
  auto home = platform::profile_dir();
  if (!home) throw std::runtime_error("Cannot find home dir");
  return open_database_at(*home / "Parlova" / "parlova.db");
}

}  // namespace parlova
