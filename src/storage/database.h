#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

#include "errors.h"
#include "util/guarded.h"
#include "storage/records.h"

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
  // `files`: what the connection's file system needs kept until the connection is closed.
  Db(sqlite3* handle, std::filesystem::path path, std::shared_ptr<const void> files = nullptr)
      : files_(std::move(files)), conn_(handle), path_(std::move(path)) {}
  Guarded<DbConnection>& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }

  // The connection's lock; throws CommandError("db poisoned") when it is poisoned.
  Guarded<DbConnection>::Lock lock();

  // The rows that the latest listing for the page had to leave out, named for its notice.
  std::vector<std::string> unreadable_rows() {
    std::lock_guard l(notes_mutex_);
    return unreadable_;
  }
  void set_unreadable_rows(std::vector<std::string> rows) {
    std::lock_guard l(notes_mutex_);
    unreadable_ = std::move(rows);
  }

  // Recordings whose audio is complete but whose row could not be stored: what their stop
  // gave them (title, folder, date, duration), by id, until a listing stores the row
  // (storage/library keeps them, with a copy beside the audio).
  std::optional<Recording> unsaved_recording(const std::string& id) {
    std::lock_guard l(notes_mutex_);
    auto it = unsaved_.find(id);
    return it == unsaved_.end() ? std::nullopt : std::optional<Recording>(it->second);
  }
  void keep_unsaved_recording(const Recording& r) {
    std::lock_guard l(notes_mutex_);
    unsaved_[r.id] = r;
  }
  void forget_unsaved_recording(const std::string& id) {
    std::lock_guard l(notes_mutex_);
    unsaved_.erase(id);
    std::erase_if(waiting_, [&](const WaitingRecording& w) { return w.id == id; });
  }
  // The recordings the latest listing found waiting to be saved, for the page's notice.
  std::vector<WaitingRecording> waiting_recordings() {
    std::lock_guard l(notes_mutex_);
    return waiting_;
  }
  void set_waiting_recordings(std::vector<WaitingRecording> list) {
    std::lock_guard l(notes_mutex_);
    waiting_ = std::move(list);
  }
  // One more waiting recording, known before the next listing (a stop that could not store
  // its row); it takes the place of an earlier entry of the same id.
  void add_waiting_recording(WaitingRecording w) {
    std::lock_guard l(notes_mutex_);
    std::erase_if(waiting_, [&](const WaitingRecording& old) { return old.id == w.id; });
    waiting_.push_back(std::move(w));
  }

  // Runs `body(sqlite3*)` under the lock. An ordinary failure (CommandError, JsonReadError)
  // is passed on after the lock is released, so it does not poison the connection; anything
  // else thrown while the lock is held does.
  template <class F>
  auto with(F&& body) -> std::invoke_result_t<F&, sqlite3*> {
    using R = std::invoke_result_t<F&, sqlite3*>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      {
        auto l = lock();
        try {
          body(l->get());
        } catch (const CommandError&) {
          error = std::current_exception();
        } catch (const JsonReadError&) {
          error = std::current_exception();
        }
      }
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> out;
      {
        auto l = lock();
        try {
          out.emplace(body(l->get()));
        } catch (const CommandError&) {
          error = std::current_exception();
        } catch (const JsonReadError&) {
          error = std::current_exception();
        }
      }
      if (error) std::rethrow_exception(error);
      return std::move(*out);
    }
  }

 private:
  // Declared before the connection, so it outlives it.
  std::shared_ptr<const void> files_;
  Guarded<DbConnection> conn_;
  std::filesystem::path path_;
  std::mutex notes_mutex_;
  std::vector<std::string> unreadable_;
  std::map<std::string, Recording> unsaved_;
  std::vector<WaitingRecording> waiting_;
};

// ---- statements -------------------------------------------------------------------------
// Every failure below is a CommandError carrying SQLite's own message.

[[noreturn]] void throw_sqlite_error(sqlite3* db);
// Runs one or more statements that return no rows.
void exec_sql(sqlite3* db, const char* sql);

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, const std::optional<std::string>& text);

  // True while a row is available.
  bool step();
  // Ready to run again with new parameters.
  void reset();
  sqlite3_stmt* handle() const { return stmt_; }
  // Steps to the end, ignoring rows.
  void run();

  // Column readers; a value of another storage type fails with a text naming the column.
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;  // REAL, or INTEGER converted

 private:
  [[noreturn]] void wrong_type(int col) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN ... COMMIT; rolled back when left without commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db, const char* begin = "BEGIN");
  ~Transaction();
  void commit();

 private:
  sqlite3* db_;
  bool open_ = true;
};

// ---- opening ----------------------------------------------------------------------------

// Opens $HOME/Parlova/parlova.db, bringing every table up to date and importing legacy
// recordings once. Throws std::runtime_error with the reason.
std::shared_ptr<Db> open_database();
// The same at another file (the legacy import still looks in the profile's recordings folder).
std::shared_ptr<Db> open_database_at(const std::filesystem::path& file);

// Whether the one-time legacy import has been done.
bool meta_has_key(Db& db);
void mark_json_migrated(Db& db);
// Imports the *.json records of older versions from the recordings folder.
void import_legacy_json_recordings(Db& db);

}  // namespace parlova
