#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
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
  Db(sqlite3* handle, std::filesystem::path path) : conn_(handle), path_(std::move(path)) {}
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
  Guarded<DbConnection> conn_;
  std::filesystem::path path_;
  std::mutex notes_mutex_;
  std::vector<std::string> unreadable_;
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

// ---- the recordings table ---------------------------------------------------------------
// Each takes the lock for its own duration; "db poisoned" when the lock is poisoned.

// A row of `recordings` as stored: its texts not yet checked for UTF-8, its JSON columns as
// text. `error` says why the row cannot be a recording (a value of the wrong storage type).
struct StoredRow {
  std::string id, title, created_at, file_path;
  double duration = 0;
  std::int64_t size = 0;
  std::optional<std::string> transcription, utterances, preview_peaks, meeting_summary, folder_id;
  std::optional<std::string> error;
};

// How long one batch of a listing may hold the lock.
inline constexpr std::chrono::microseconds kListingBatch{10'000};

// The row ids of every recording, newest `created_at` first (one short hold of the lock).
std::vector<std::int64_t> recording_rowids_newest_first(Db& db);
// Reads the rows of rowids[from...] into `out`, letting go of the lock once `budget` has
// passed so that other work on the database never waits long; rows deleted meanwhile are
// skipped. Returns the index to go on from (rowids.size() at the end).
std::size_t read_stored_rows(Db& db, const std::vector<std::int64_t>& rowids, std::size_t from,
                             std::vector<StoredRow>& out, std::chrono::microseconds budget);
// The recording a stored row holds, or the reason it holds none. JSON columns that do not
// read count as absent.
Recording recording_from_stored(const StoredRow& row);
// The same as `to_json_text(to_json(recording_from_stored(row)))`, appended to `out`, with the
// JSON columns copied as they stand when they have the form this program writes. Throws
// CommandError when the row holds no recording.
void append_stored_row_json(std::string& out, const StoredRow& row);
// "recording <id>" or "a recording row" for diagnostics.
std::string describe_row(const StoredRow& row);

// Every readable recording, newest first. A row that cannot be read is left out (and named
// on standard error), so one bad row never hides the others.
std::vector<Recording> list_recordings(Db& db);
std::optional<Recording> get_recording_by_id(Db& db, const std::string& id);
// The ids of every row (one query), for checks that would otherwise ask once per file.
std::set<std::string> recording_ids(Db& db);
// Inserts, or replaces every column of the row with that id; the stored folder is kept
// when `r.folder_id` is absent.
void upsert_recording(Db& db, const Recording& r);
// Adds a row for a WAV file found without one; does nothing when the id has a row.
void insert_recovered_recording(Db& db, const std::string& id, const std::string& file_path, double duration,
                                std::uint64_t size);
void set_recording_title(Db& db, const std::string& id, const std::string& title);
void set_recording_transcription(Db& db, const std::string& id, const std::string& text);
void set_recording_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances);
// A transcript of the whole file that replaces the live one: the text is stored and the live
// utterances (which may have stopped part-way) are cleared in the same step.
void replace_recording_transcript(Db& db, const std::string& id, const std::string& text);
void set_recording_preview_peaks(Db& db, const std::string& id, const std::vector<float>& peaks);
void store_meeting_summary(Db& db, const std::string& id, const MeetingSummary& summary);
void delete_recording_row(Db& db, const std::string& id);

}  // namespace parlova
