#pragma once
// The `recordings` table: one row per recording, read in short batches so that a long
// listing never holds the database for long.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/records.h"

namespace parlova {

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
// The title of a recording found without its row: "Recuperada " and the UTC time to the minute.
std::string recovered_recording_title(std::chrono::system_clock::time_point now);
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
