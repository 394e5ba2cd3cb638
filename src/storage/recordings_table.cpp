// The recordings table: one row per recording, its JSON columns in compact form.
#include "storage/recordings_table.h"

#include <cstdio>
#include <string_view>

#include "util/text_util.h"
#include "util/time_text.h"

namespace parlova {
namespace {

// The order is a contract: stored_row and recording_from_row read these columns by position, and
// the names in stored_row follow the same order. A new column goes at the end, with all three
// changed together. The text stops before FROM, so each query adds its own table and condition.
const char* const kColumns =
    "SELECT id, title, created_at, duration, file_path, size, transcription, utterances, preview_peaks, "
    "meeting_summary, folder_id";

// A JSON column that does not read as its value counts as absent.
template <class T, class Read>
std::optional<T> json_column(const std::optional<std::string>& text, Read read) {
  if (!text) return std::nullopt;
  try {
    // Both text that is not JSON and JSON of the wrong shape end here when they throw
    // JsonReadError. Any other exception goes on to the caller.
    return read(parse_json_strict(*text));
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

[[noreturn]] void unreadable_text(const char* column) {
  fail(std::string("Conversion error from type Text, name: ") + column + ": invalid utf-8");
}

void check_utf8(const std::string& text, const char* column) {
  if (!is_valid_utf8(text)) unreadable_text(column);
}

// An absent optional column passes; only a value that is present has to be valid.
void check_utf8(const std::optional<std::string>& text, const char* column) {
  if (text) check_utf8(*text, column);
}

// Every text column of a row, checked once; throws CommandError naming the first bad one.
void check_stored_row(const StoredRow& row) {
  // A wrong column type comes first, because stored_row left that column at its default and the
  // checks below would find nothing wrong with it.
  if (row.error) fail(*row.error);
  check_utf8(row.id, "id");
  check_utf8(row.title, "title");
  check_utf8(row.created_at, "created_at");
  check_utf8(row.file_path, "file_path");
  check_utf8(row.transcription, "transcription");
  check_utf8(row.utterances, "utterances");
  check_utf8(row.preview_peaks, "preview_peaks");
  check_utf8(row.meeting_summary, "meeting_summary");
  check_utf8(row.folder_id, "folder_id");
}

// Copies one row's columns; the texts are checked later, outside the lock.
StoredRow stored_row(sqlite3_stmt* q) {
  // Runs while the database is held, so it does no parsing or validation and does not throw for a
  // bad column. The first type error is kept in row.error, for check_stored_row to raise once the
  // lock is released.
  StoredRow row;
  auto type = [q](int col) { return sqlite3_column_type(q, col); };
  auto copy = [q](int col) {
    // The text is fetched before its length, the order SQLite asks for. The length comes from
    // sqlite3_column_bytes, so a zero byte inside the text does not cut it short. The copy is
    // needed because SQLite's pointer is only good until the statement moves on.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(q, col)));
  };
  static const char* const names[] = {"id",         "title",         "created_at", "duration",
                                      "file_path",  "size",          "transcription", "utterances",
                                      "preview_peaks", "meeting_summary", "folder_id"};
  auto wrong = [&](int col) {
    // Indexed by SQLite's type codes, 1 for integer to 5 for null. A blob in the title column
    // gives "Invalid column type Blob at index: 1, name: title".
    static const char* kinds[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    int t = type(col);
    row.error = std::string("Invalid column type ") + (t >= 1 && t <= 5 ? kinds[t] : "Unknown") +
                " at index: " + std::to_string(col) + ", name: " + names[col];
  };
  auto text = [&](int col, std::string& into) {
    if (type(col) == SQLITE_TEXT)
      into = copy(col);
    else if (!row.error)
      wrong(col);
  };
  // NULL simply leaves the optional empty. Any other type that is not text is an error, as it is
  // for a required column.
  auto opt_text = [&](int col, std::optional<std::string>& into) {
    if (type(col) == SQLITE_TEXT)
      into = copy(col);
    else if (type(col) != SQLITE_NULL && !row.error)
      wrong(col);
  };
  text(0, row.id);
  text(1, row.title);
  text(2, row.created_at);
  // An integer is accepted as well, since a whole number of seconds may be stored as one: 12 reads
  // as 12.0. The size below has no such leeway and must be an integer.
  if (type(3) == SQLITE_FLOAT || type(3) == SQLITE_INTEGER)
    row.duration = sqlite3_column_double(q, 3);
  else if (!row.error)
    wrong(3);
  text(4, row.file_path);
  if (type(5) == SQLITE_INTEGER)
    row.size = sqlite3_column_int64(q, 5);
  else if (!row.error)
    wrong(5);
  opt_text(6, row.transcription);
  opt_text(7, row.utterances);
  opt_text(8, row.preview_peaks);
  opt_text(9, row.meeting_summary);
  opt_text(10, row.folder_id);
  return row;
}

// The single-row path, used by get_recording_by_id. It reads through Stmt and parses the JSON
// columns while the database is held, which is affordable for one row; listings go through
// StoredRow instead.
Recording recording_from_row(const Stmt& row) {
  Recording r;
  r.id = row.text(0);
  r.title = row.text(1);
  r.date = row.text(2);
  r.duration = row.real(3);
  r.file_path = row.text(4);
  r.size = static_cast<std::uint64_t>(row.integer(5));
  r.transcription = row.opt_text(6);
  r.utterances = json_column<std::vector<Utterance>>(
      row.opt_text(7), [](const Json& v) { return read_json<std::vector<Utterance>>(v); });
  r.preview_peaks = json_column<std::vector<float>>(row.opt_text(8), read_float_list);
  r.meeting_summary =
      json_column<MeetingSummary>(row.opt_text(9), [](const Json& v) { return read_json<MeetingSummary>(v); });
  r.folder_id = row.opt_text(10);
  return r;
}

// These overloads let append_json_column pick the right writer from the value's type alone.
Json to_json_value(const std::vector<Utterance>& v) { return to_json(v); }
Json to_json_value(const std::vector<float>& v) { return float_list_json(v); }
Json to_json_value(const MeetingSummary& s) { return to_json(s); }

// A JSON column as it goes into an answer: as stored when it has our own form, else read
// and written again, else left out.
template <class T, class Read>
void append_json_column(std::string& out, const char* key, const std::optional<std::string>& text,
                        bool (*plain)(std::string_view), Read read) {
  if (!text) return;
  // The shortcut that spares a listing from parsing: text that `plain` accepts is copied byte for
  // byte, so that test must accept nothing that would break the surrounding object.
  if (plain(*text)) {
    out += key;
    out += *text;
    return;
  }
  auto value = json_column<T>(text, read);
  // The key, which carries its own leading comma, is written only once a value is certain. An
  // unreadable column therefore leaves no trace in the object, not even a stray comma.
  if (!value) return;
  out += key;
  out += to_json_text(to_json_value(*value));
}

std::optional<std::string> json_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return to_json_text(*v);
}

// The statement must take the value as ?1 and the id as ?2. An id without a row matches nothing
// and is not reported, so callers cannot tell from this whether anything changed.
void update_column(Db& db, const char* sql, const std::string& id, const std::optional<std::string>& value) {
  db.with([&](sqlite3* c) {
    Stmt q(c, sql);
    q.bind(1, value).bind(2, id).run();
  });
}

}  // namespace

// The ids are a snapshot. Rows may be deleted before they are read, which read_stored_rows allows
// for, and rows added later are not in it.
std::vector<std::int64_t> recording_rowids_newest_first(Db& db) {
  return db.with([](sqlite3* c) {
    // The date index holds the row ids, so this reads no recording's columns.
    Stmt q(c, "SELECT rowid FROM recordings ORDER BY created_at DESC");
    std::vector<std::int64_t> ids;
    while (q.step()) ids.push_back(q.integer(0));
    return ids;
  });
}

// Appends to `out` and returns the index to continue from; reaching rowids.size() means the list
// is done. With three ids, from = 0 and the budget used up during the second row, it returns 2,
// and the next call reads the third.
std::size_t read_stored_rows(Db& db, const std::vector<std::int64_t>& rowids, std::size_t from,
                             std::vector<StoredRow>& out, std::chrono::microseconds budget) {
  return db.with([&](sqlite3* c) {
    const auto until = std::chrono::steady_clock::now() + budget;
    Stmt q(c, std::string(kColumns) + " FROM recordings WHERE rowid = ?1");
    std::size_t i = from;
    while (i < rowids.size()) {
      // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
      // before each new id.
      q.reset();
      q.bind(1, rowids[i++]);
      // A row deleted since the ids were listed gives no step and is passed over, but the index
      // has already moved on.
      if (q.step()) out.push_back(stored_row(q.handle()));
      // Tested after the row, not before, so each call with ids left gets past at least one of
      // them even when the budget is zero. Without that, a caller looping until the end could spin
      // forever.
      if (std::chrono::steady_clock::now() >= until) break;
    }
    return i;
  });
}

// Used for rows that failed their checks, so the id itself may be the bad column. It is named only
// when it is present and valid UTF-8.
std::string describe_row(const StoredRow& row) {
  return !row.id.empty() && is_valid_utf8(row.id) ? "recording " + row.id : "a recording row";
}

Recording recording_from_stored(const StoredRow& row) {
  // A wrong type or invalid text rejects the whole row by throwing, whereas a JSON column that
  // cannot be parsed below only loses that one field.
  check_stored_row(row);
  Recording r;
  r.id = row.id;
  r.title = row.title;
  r.date = row.created_at;
  r.duration = row.duration;
  r.file_path = row.file_path;
  r.size = static_cast<std::uint64_t>(row.size);
  r.transcription = row.transcription;
  r.utterances = json_column<std::vector<Utterance>>(
      row.utterances, [](const Json& v) { return read_json<std::vector<Utterance>>(v); });
  r.preview_peaks = json_column<std::vector<float>>(row.preview_peaks, read_float_list);
  r.meeting_summary =
      json_column<MeetingSummary>(row.meeting_summary, [](const Json& v) { return read_json<MeetingSummary>(v); });
  r.folder_id = row.folder_id;
  return r;
}

void append_stored_row_json(std::string& out, const StoredRow& row) {
  // Comes before anything is appended, so a row rejected here leaves `out` as it was and the
  // caller can go on with the next one.
  check_stored_row(row);
  // Keys in the order of the record's fields, as to_json(Recording) writes them.
  out += "{\"id\":";
  append_json_string(out, row.id);
  out += ",\"title\":";
  append_json_string(out, row.title);
  out += ",\"date\":";
  append_json_string(out, row.created_at);
  out += ",\"duration\":";
  append_json_double(out, row.duration);
  out += ",\"filePath\":";
  append_json_string(out, row.file_path);
  out += ",\"transcription\":";
  // A missing transcription is written as null, while missing utterances, peaks, summary and
  // folder have their keys left out.
  if (row.transcription)
    append_json_string(out, *row.transcription);
  else
    out += "null";
  append_json_column<std::vector<Utterance>>(out, ",\"utterances\":", row.utterances, is_plain_utterances_json,
                                             [](const Json& v) { return read_json<std::vector<Utterance>>(v); });
  append_json_column<std::vector<float>>(out, ",\"previewPeaks\":", row.preview_peaks, is_plain_peaks_json,
                                         read_float_list);
  out += ",\"size\":";
  out += std::to_string(static_cast<std::uint64_t>(row.size));
  append_json_column<MeetingSummary>(out, ",\"meetingSummary\":", row.meeting_summary, is_plain_summary_json,
                                     [](const Json& v) { return read_json<MeetingSummary>(v); });
  if (row.folder_id) {
    out += ",\"folderId\":";
    append_json_string(out, *row.folder_id);
  }
  out += "}";
}

// Reads in batches and lets go of the database between them, so other users get their turn during
// a long listing. Records are built after read_stored_rows returns, which keeps the JSON parsing
// outside the lock.
std::vector<Recording> list_recordings(Db& db) {
  const auto rowids = recording_rowids_newest_first(db);
  std::vector<Recording> out;
  std::vector<StoredRow> batch;
  for (std::size_t next = 0; next < rowids.size();) {
    batch.clear();
    next = read_stored_rows(db, rowids, next, batch, kListingBatch);
    for (const auto& row : batch) {
      try {
        // One unreadable row is logged and skipped rather than failing the whole listing. Only
        // CommandError is treated this way; other exceptions end it.
        out.push_back(recording_from_stored(row));
      } catch (const CommandError& e) {
        std::fprintf(stderr, "[db] %s left out of the listing: %s\n", describe_row(row).c_str(), e.what());
      }
    }
  }
  return out;
}

// Empty when no row has the id.
std::optional<Recording> get_recording_by_id(Db& db, const std::string& id) {
  return db.with([&](sqlite3* c) -> std::optional<Recording> {
    Stmt q(c, std::string(kColumns) + " FROM recordings WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return recording_from_row(q);
  });
}

std::set<std::string> recording_ids(Db& db) {
  return db.with([](sqlite3* c) {
    Stmt q(c, "SELECT id FROM recordings");
    std::set<std::string> ids;
    while (q.step()) {
      // An id that is not stored as text is left out, so its recording looks as if it had no row
      // to whoever compares against this set.
      if (q.type(0) == SQLITE_TEXT) ids.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.handle(), 0)), static_cast<std::size_t>(sqlite3_column_bytes(q.handle(), 0))));
    }
    return ids;
  });
}

void upsert_recording(Db& db, const Recording& r) {
  // The JSON values are built before db.with, so the lock is held only for binding and writing.
  auto utterances = r.utterances ? std::optional<Json>(to_json(*r.utterances)) : std::nullopt;
  auto peaks = r.preview_peaks ? std::optional<Json>(float_list_json(*r.preview_peaks)) : std::nullopt;
  auto summary = r.meeting_summary ? std::optional<Json>(to_json(*r.meeting_summary)) : std::nullopt;
  db.with([&](sqlite3* c) {
    // On an existing id every column is replaced, and an absent optional clears what was stored.
    // The folder is the exception: if the row is in folder "a" and r.folder_id is empty, COALESCE
    // keeps "a". This call can therefore move a recording to another folder but not take it out of
    // one.
    Stmt q(c,
           "INSERT INTO recordings (id, title, created_at, duration, file_path, size, transcription, utterances, "
           "preview_peaks, meeting_summary, folder_id) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
           "ON CONFLICT(id) DO UPDATE SET title=excluded.title, created_at=excluded.created_at, "
           "duration=excluded.duration, file_path=excluded.file_path, size=excluded.size, "
           "transcription=excluded.transcription, utterances=excluded.utterances, "
           "preview_peaks=excluded.preview_peaks, meeting_summary=excluded.meeting_summary, "
           "folder_id=COALESCE(excluded.folder_id, recordings.folder_id)");
    q.bind(1, r.id).bind(2, r.title).bind(3, r.date).bind(4, r.duration).bind(5, r.file_path);
    q.bind(6, static_cast<std::int64_t>(r.size)).bind(7, r.transcription);
    q.bind(8, json_text(utterances)).bind(9, json_text(peaks)).bind(10, json_text(summary));
    q.bind(11, r.folder_id);
    q.run();
  });
}

std::string recovered_recording_title(std::chrono::system_clock::time_point now) {
  return "Recuperada " + utc_minute_text(now);
}

// The lookup and the insert share one db.with call, so no other user of this Db can add the row
// between them. A row that already exists is left as it is, with its own title and date.
void insert_recovered_recording(Db& db, const std::string& id, const std::string& file_path, double duration,
                                std::uint64_t size) {
  db.with([&](sqlite3* c) {
    {
      Stmt check(c, "SELECT id FROM recordings WHERE id = ?1");
      check.bind(1, id);
      if (check.step()) return;
    }
    // Read once, so that the title and the stored date describe the same moment.
    auto now = std::chrono::system_clock::now();
    Stmt q(c,
           "INSERT INTO recordings (id, title, created_at, duration, file_path, size) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    q.bind(1, id).bind(2, recovered_recording_title(now)).bind(3, rfc3339_utc(now));
    q.bind(4, duration).bind(5, file_path).bind(6, static_cast<std::int64_t>(size));
    q.run();
  });
}

void set_recording_title(Db& db, const std::string& id, const std::string& title) {
  update_column(db, "UPDATE recordings SET title = ?1 WHERE id = ?2", id, title);
}

// Leaves the utterances alone. When the new text no longer matches them,
// replace_recording_transcript is the one to use.
void set_recording_transcription(Db& db, const std::string& id, const std::string& text) {
  update_column(db, "UPDATE recordings SET transcription = ?1 WHERE id = ?2", id, text);
}

void set_recording_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances) {
  update_column(db, "UPDATE recordings SET utterances = ?1 WHERE id = ?2", id, to_json_text(to_json(utterances)));
}

// Sets the text and clears the utterances in one statement, so no reader sees the new text next to
// utterances of the old one.
void replace_recording_transcript(Db& db, const std::string& id, const std::string& text) {
  update_column(db, "UPDATE recordings SET transcription = ?1, utterances = NULL WHERE id = ?2", id, text);
}

void set_recording_preview_peaks(Db& db, const std::string& id, const std::vector<float>& peaks) {
  update_column(db, "UPDATE recordings SET preview_peaks = ?1 WHERE id = ?2", id,
                to_json_text(float_list_json(peaks)));
}

void store_meeting_summary(Db& db, const std::string& id, const MeetingSummary& summary) {
  update_column(db, "UPDATE recordings SET meeting_summary = ?1 WHERE id = ?2", id, to_json_text(to_json(summary)));
}

// Removes only the row; the audio is the caller's concern. An id without a row is not an error.
void delete_recording_row(Db& db, const std::string& id) {
  db.with([&](sqlite3* c) {
    Stmt q(c, "DELETE FROM recordings WHERE id = ?1");
    q.bind(1, id).run();
  });
}

}  // namespace parlova
