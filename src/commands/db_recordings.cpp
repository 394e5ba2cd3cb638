// The recordings table: one row per recording, its JSON columns in compact form.
#include <cstdio>

#include "commands/db.h"
#include "util/text_util.h"
#include "util/time_text.h"

namespace parlova {
namespace {

// The column order is a contract: recording_from_row reads by position, from 0 for id to 10 for
// folder_id, so a column added or moved here needs the same change there. The text stops before
// FROM, and each query appends its own, starting with a space.
const char* const kColumns =
    "SELECT id, title, created_at, duration, file_path, size, transcription, utterances, preview_peaks, "
    "meeting_summary, folder_id";

// A JSON column that does not read as its value counts as absent.
template <class T, class Read>
std::optional<T> json_column(const Stmt& row, int col, Read read) {
  auto text = row.opt_text(col);
  if (!text) return std::nullopt;
  try {
    return read(parse_json_strict(*text));
  } catch (const JsonReadError&) {
    // A JsonReadError costs only this field, and the rest of the recording is still read. Other
    // exception types pass through to the caller.
    return std::nullopt;
  }
}

Recording recording_from_row(const Stmt& row) {
  Recording r;
  r.id = row.text(0);
  r.title = row.text(1);
  r.date = row.text(2);
  r.duration = row.real(3);
  r.file_path = row.text(4);
  // SQLite integers are signed 64-bit, so the size is stored through a cast to int64_t and this
  // cast undoes it.
  r.size = static_cast<std::uint64_t>(row.integer(5));
  r.transcription = row.opt_text(6);
  r.utterances = json_column<std::vector<Utterance>>(
      row, 7, [](const Json& v) { return read_json<std::vector<Utterance>>(v); });
  r.preview_peaks = json_column<std::vector<float>>(row, 8, read_float_list);
  r.meeting_summary =
      json_column<MeetingSummary>(row, 9, [](const Json& v) { return read_json<MeetingSummary>(v); });
  r.folder_id = row.opt_text(10);
  return r;
}

// An absent value stays absent, so the caller binds nullopt and not the JSON text "null".
std::optional<std::string> json_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return to_json_text(*v);
}

// Shared by the single-column setters below. The sql must take the new value as ?1 and the id as
// ?2, the reverse of the parameter order here. SQLite treats an id that matches no row as an
// update of zero rows, not as an error.
void update_column(Db& db, const char* sql, const std::string& id, const std::optional<std::string>& value) {
  db.with([&](sqlite3* c) {
    Stmt q(c, sql);
    q.bind(1, value).bind(2, id).run();
  });
}

}  // namespace

std::vector<Recording> list_recordings(Db& db) {
  return db.with([](sqlite3* c) {
    // Dates are written as text, so newest first depends on them sharing one format whose text
    // order follows time.
    Stmt q(c, std::string(kColumns) + " FROM recordings ORDER BY created_at DESC");
    std::vector<Recording> out;
    while (q.step()) {
      try {
        out.push_back(recording_from_row(q));
      } catch (const CommandError& e) {
        // The failed row is still the current one, so its id can name it in the message. The
        // column type is tested first because the id itself may be the unreadable value, and
        // reading it again could throw from inside this handler. One unreadable row fails the
        // whole list; no partial list is returned.
        std::string which = q.type(0) == SQLITE_TEXT ? "recording " + q.text(0) : "a recording row";
        fail(which + " cannot be read: " + e.what());
      }
    }
    return out;
  });
}

std::optional<Recording> get_recording_by_id(Db& db, const std::string& id) {
  return db.with([&](sqlite3* c) -> std::optional<Recording> {
    Stmt q(c, std::string(kColumns) + " FROM recordings WHERE id = ?1");
    q.bind(1, id);
    // An unknown id gives nullopt, while a row that exists but cannot be read throws, without the
    // wording list_recordings adds.
    if (!q.step()) return std::nullopt;
    return recording_from_row(q);
  });
}

// Writes the whole recording under its id. On a conflict an absent transcription, utterances,
// peaks or summary overwrites the stored one, so a caller must pass a complete Recording and not
// just the changed fields.
void upsert_recording(Db& db, const Recording& r) {
  auto utterances = r.utterances ? std::optional<Json>(to_json(*r.utterances)) : std::nullopt;
  auto peaks = r.preview_peaks ? std::optional<Json>(float_list_json(*r.preview_peaks)) : std::nullopt;
  auto summary = r.meeting_summary ? std::optional<Json>(to_json(*r.meeting_summary)) : std::nullopt;
  db.with([&](sqlite3* c) {
    // Only folder_id survives an absent value: with "A" stored, an incoming nullopt keeps "A" and
    // an incoming "B" replaces it. This statement therefore cannot take a recording out of its
    // folder.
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

void insert_recovered_recording(Db& db, const std::string& id, const std::string& file_path, double duration,
                                std::uint64_t size) {
  db.with([&](sqlite3* c) {
    {
      // The inner block ends the check statement's life before the insert is prepared.
      Stmt check(c, "SELECT id FROM recordings WHERE id = ?1");
      check.bind(1, id);
      // A recording already in the table is left as it is, so recovering the same id twice keeps
      // the stored title, date and transcription.
      if (check.step()) return;
    }
    // Taken once, so that the title and created_at describe the same moment.
    auto now = std::chrono::system_clock::now();
    // The columns not named here take their table defaults, so a recovered row carries no
    // transcription, peaks or summary from this call.
    Stmt q(c,
           "INSERT INTO recordings (id, title, created_at, duration, file_path, size) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    q.bind(1, id).bind(2, "Recuperada " + utc_minute_text(now)).bind(3, rfc3339_utc(now));
    q.bind(4, duration).bind(5, file_path).bind(6, static_cast<std::int64_t>(size));
    q.run();
  });
}

void set_recording_title(Db& db, const std::string& id, const std::string& title) {
  update_column(db, "UPDATE recordings SET title = ?1 WHERE id = ?2", id, title);
}

void set_recording_transcription(Db& db, const std::string& id, const std::string& text) {
  update_column(db, "UPDATE recordings SET transcription = ?1 WHERE id = ?2", id, text);
}

// The list is replaced as a whole. An empty one is still written as JSON text, not as NULL.
void set_recording_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances) {
  update_column(db, "UPDATE recordings SET utterances = ?1 WHERE id = ?2", id, to_json_text(to_json(utterances)));
}

void set_recording_preview_peaks(Db& db, const std::string& id, const std::vector<float>& peaks) {
  update_column(db, "UPDATE recordings SET preview_peaks = ?1 WHERE id = ?2", id,
                to_json_text(float_list_json(peaks)));
}

void store_meeting_summary(Db& db, const std::string& id, const MeetingSummary& summary) {
  update_column(db, "UPDATE recordings SET meeting_summary = ?1 WHERE id = ?2", id, to_json_text(to_json(summary)));
}

// Removes the table row only; the audio file named by file_path is not touched here.
void delete_recording_row(Db& db, const std::string& id) {
  db.with([&](sqlite3* c) {
    Stmt q(c, "DELETE FROM recordings WHERE id = ?1");
    q.bind(1, id).run();
  });
}

}  // namespace parlova
