// The database file: opening it, the statement helpers and the migrations that bring every
// table up to date at start, with the one-time import of older versions' JSON records.
#include "storage/database.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "storage/library.h"
#include "storage/recordings_table.h"
#include "folders.h"
#include "platform/paths.h"
#include "storage/knowledge_schema.h"
#include "storage/no_space_vfs.h"
#include "util/text_util.h"

namespace parlova {

Guarded<DbConnection>::Lock Db::lock() {
  auto l = conn_.lock();
  if (!l) fail("db poisoned");
  return std::move(*l);
}

// ---- statements -------------------------------------------------------------------------

namespace {

// SQLite says "disk I/O error" when a write meets a file-size limit or a quota (the files'
// layer, no_space_vfs, turns those writes into a full disk before SQLite sees them; this
// catches what it reports with the system's error number), "unable to open database file"
// when its journal cannot be created for want of room, and "database or disk is full" only
// for a disk without room: all of them are a full disk to whoever reads the failure.
bool write_found_no_space(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (code == SQLITE_IOERR) {
    const int err = sqlite3_system_errno(db);
    return err == ENOSPC || err == EFBIG || err == EDQUOT;
  }
  if (code != SQLITE_CANTOPEN) return false;
  // The journal could not be made; SQLite keeps the reason of its last try (a read-only
  // open), so the disk itself is asked whether it has a byte or a file left.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return false;
  struct statvfs vfs {};
  if (::statvfs(std::filesystem::path(file).parent_path().c_str(), &vfs) != 0) return false;
  return vfs.f_bavail == 0 || (vfs.f_files != 0 && vfs.f_favail == 0);
}

}  // namespace

void throw_sqlite_error(sqlite3* db) {
  fail(write_found_no_space(db) ? sqlite3_errstr(SQLITE_FULL) : sqlite3_errmsg(db));
}

void exec_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = write_found_no_space(db) ? sqlite3_errstr(SQLITE_FULL) : message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    fail(text);
  }
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    throw_sqlite_error(db);
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    throw_sqlite_error(db_);
  }
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw_sqlite_error(db_);
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) throw_sqlite_error(db_);
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw_sqlite_error(db_);
  return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite_error(db_);
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::wrong_type(int col) const {
  static const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  int t = type(col);
  const char* name = sqlite3_column_name(stmt_, col);
  fail(std::string("Invalid column type ") + (t >= 1 && t <= 5 ? names[t] : "Unknown") +
       " at index: " + std::to_string(col) + ", name: " + (name ? name : "?"));
}

std::string Stmt::text(int col) const {
  if (type(col) != SQLITE_TEXT) wrong_type(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(out)) {
    const char* name = sqlite3_column_name(stmt_, col);
    fail("Conversion error from type Text at index: " + std::to_string(col) + ", name: " + (name ? name : "?") +
         ": invalid utf-8");
  }
  return out;
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (type(col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) const {
  if (type(col) != SQLITE_INTEGER) wrong_type(col);
  return sqlite3_column_int64(stmt_, col);
}

double Stmt::real(int col) const {
  int t = type(col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  wrong_type(col);
}

Transaction::Transaction(sqlite3* db, const char* begin) : db_(db) { exec_sql(db, begin); }

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  exec_sql(db_, "COMMIT");
  open_ = false;
}

// ---- opening ----------------------------------------------------------------------------

namespace {

const char* const kBaseSchema =
    "CREATE TABLE IF NOT EXISTS recordings ("
    "id TEXT PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "duration REAL NOT NULL, "
    "file_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "transcription TEXT, "
    "utterances TEXT, "
    "preview_peaks TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_recordings_date ON recordings(created_at DESC);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

void ensure_summary_column(sqlite3* c) {
  bool found = false;
  {
    Stmt info(c, "PRAGMA table_info(recordings)");
    while (info.step()) {
      try {
        if (info.text(1) == "meeting_summary") {
          found = true;
          break;
        }
      } catch (const CommandError&) {
        // a name that cannot be read is not the one looked for
      }
    }
  }
  if (!found) exec_sql(c, "ALTER TABLE recordings ADD COLUMN meeting_summary TEXT;");
  // Written once: a start that rewrote it every time would need room on the disk just to open.
  Stmt marked(c, "SELECT 1 FROM meta WHERE key = ?1");
  marked.bind(1, "meeting_summary_col_v1");
  if (marked.step()) return;
  Stmt mark(c, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
  mark.bind(1, "meeting_summary_col_v1").bind(2, "1").run();
}

// A schema step that needs room the disk does not have is put off to the next start: the
// program still opens, on the tables as they are, and says the disk is full where a write fails.
// Answers whether the step was done.
template <class F>
bool unless_disk_full(const char* what, F step) {
  try {
    step();
    return true;
  } catch (const CommandError& e) {
    if (!is_no_space_error(e.what())) throw;
    std::fprintf(stderr, "[db] %s waits for free space: %s\n", what, e.what());
    return false;
  }
}

// Each step runs in its own transaction so a failure leaves no half-made schema.
template <class F>
void schema_step(Db& db, F step) {
  db.with([&](sqlite3* c) {
    Transaction tx(c);
    step(c);
    tx.commit();
  });
}

}  // namespace

std::shared_ptr<Db> open_database_at(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error(ec.message());

  // No SQLite connection mutex: the Db lock already serialises every use.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A write refused by a file-size limit or a quota then fails as on a full disk.
  auto files = std::make_shared<NoSpaceVfs>();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &handle, flags, files->name());
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close_v2(handle);
    throw std::runtime_error(msg);
  }
  auto db = std::make_shared<Db>(handle, file, std::move(files));
  try {
    db->with([](sqlite3* c) {
      sqlite3_extended_result_codes(c, 1);
      sqlite3_busy_timeout(c, 5000);
      // Off by default in this SQLite; the knowledge-base tables depend on their cascades.
      exec_sql(c, "PRAGMA foreign_keys = ON;");
    });
    const bool tables = unless_disk_full("the base schema", [&] {
      db->with([](sqlite3* c) {
        Transaction tx(c);
        exec_sql(c, kBaseSchema);
        tx.commit();
      });
    });
    // Without its tables (a first start on a full disk) the rest waits for the next start.
    if (tables) {
      unless_disk_full("the summary column", [&] { schema_step(*db, ensure_summary_column); });
      unless_disk_full("the knowledge-base schema", [&] { schema_step(*db, init_rag_schema); });
      unless_disk_full("the folders schema", [&] { schema_step(*db, ensure_folders_schema); });
    }
    if (tables && !meta_has_key(*db)) {
      try {
        import_legacy_json_recordings(*db);
        try {
          mark_json_migrated(*db);
        } catch (const CommandError&) {
          // runs again at the next start
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[db] legacy migration failed (non-fatal): %s\n", e.what());
      }
    }
  } catch (const CommandError& e) {
    throw std::runtime_error(e.what());
  }
  return db;
}

std::shared_ptr<Db> open_database() {
  auto home = platform::profile_dir();
  if (!home) throw std::runtime_error("Cannot find home dir");
  return open_database_at(*home / "Parlova" / "parlova.db");
}

bool meta_has_key(Db& db) {
  return db.with([](sqlite3* c) {
    Stmt q(c, "SELECT value FROM meta WHERE key = ?1");
    q.bind(1, "json_migrated_v1");
    return q.step();
  });
}

void mark_json_migrated(Db& db) {
  db.with([](sqlite3* c) {
    Stmt q(c, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    q.bind(1, "json_migrated_v1").bind(2, "1").run();
  });
}

void import_legacy_json_recordings(Db& db) {
  namespace fs = std::filesystem;
  const fs::path dir = recordings_dir();
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return;  // no recordings folder: nothing to import
  const fs::path migrated = dir / ".migrated";
  fs::create_directories(migrated, ec);
  if (ec) fail(ec.message());

  // Listed first: files are moved out of the folder while it is walked.
  std::vector<fs::path> candidates;
  fs::directory_iterator it(dir, ec);
  if (ec) fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") candidates.push_back(it->path());
  }
  if (ec) fail(ec.message());

  std::size_t count = 0;
  for (const auto& file : candidates) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    std::string text = buf.str();
    if (!is_valid_utf8(text)) continue;
    Recording r;
    try {
      r = read_json<Recording>(parse_json_strict(text));
    } catch (const JsonReadError&) {
      continue;
    }
    try {
      upsert_recording(db, r);
    } catch (const CommandError&) {
      continue;
    }
    fs::rename(file, migrated / file.filename(), ec);  // a file left in place is harmless
    ++count;
  }
  if (count > 0) {
    std::printf("[db] migrated %zu legacy .json recordings\n", count);
    std::fflush(stdout);
  }
}

}  // namespace parlova
