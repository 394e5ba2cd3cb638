#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "storage/database.h"
#include "util/json_sink.h"
#include "storage/records.h"
#include "storage/waveform.h"

namespace parlova {

// $HOME/Parlova/Recordings; throws CommandError("Cannot find home dir"). Creates nothing.
std::filesystem::path recordings_dir();
// The same, created with any missing parents (the system's text on failure).
std::filesystem::path ensure_recordings_dir();

// Answers whether a recording session with this id is still open (its file is being written).
using SessionOpen = std::function<bool(const std::string& id)>;

// Gives a row to each WAV file of `dir` whose stem is a recording id with no row, after
// fixing the sizes of its header: with what its stop gave it when that was kept (see
// keep_unsaved), else as a recovered recording. Skips open sessions' files and any file
// without the canonical 44-byte header. Returns the files whose row could not be stored
// (waiting to be saved); only a failure to list the folder is thrown.
std::vector<WaitingRecording> recover_orphan_wavs(const std::filesystem::path& dir, Db& db,
                                                  const SessionOpen& session_open);

// Keeps what a stop gave a recording (title, folder, date, duration) whose audio is complete
// in `dir` but whose row could not be stored: in memory for this run and, when the disk
// takes it, in a hidden "." + id + ".pending" file beside the audio for the next run.
// Orphan recovery stores the row with them once it can. It is listed as waiting at once
// (`no_space`: the row was refused for want of room). Never throws.
void keep_unsaved(Db& db, const std::filesystem::path& dir, const Recording& r, bool no_space) noexcept;
// Takes the room of that copy when a recording starts (the hidden file exists from then on),
// so that a stop on a disk without a byte free can still write it. Best effort: without
// room, the stop writes the copy as a new file when it can. Never throws.
void reserve_unsaved(const std::filesystem::path& dir, const std::string& id) noexcept;
// Gives the room back: the recording got its row, or is gone. Never throws.
void release_unsaved(const std::filesystem::path& dir, const std::string& id) noexcept;
// Whether a failure's text says that the disk or the database is full (a file-size limit
// or a quota counts as full).
bool is_no_space_error(std::string_view text);
// Whether a system error number says the same.
bool is_no_space_errno(int err);
// The one text for a full disk ("database or disk is full"), which the page puts in its words.
std::string disk_full_text();
// Computes and stores the preview of every listed recording that has none.
void backfill_preview_peaks(Db& db, std::vector<Recording>& list);

// What a listing wrote: how many recordings, and the rows that had to be left out.
struct RecordingListing {
  std::size_t count = 0;
  std::vector<std::string> unreadable;  // "recording <id>" or "a recording row"
};
struct CollectedListing : RecordingListing {
  std::vector<std::string> pieces;  // the JSON array's text
};

// The first step of `load_recordings`: orphan recovery (what it could not store is noted in
// `db.waiting_recordings()`), then the row ids, newest first.
std::vector<std::int64_t> prepare_recordings_listing(Db& db, const SessionOpen& session_open);
// Writes the JSON array of the readable recordings among `rowids` into `sink`, with the
// preview backfill. The rows are read in short batches and written out between them, so the
// database lock is never held for long and no row is parsed to be written again.
RecordingListing write_recordings_listing(Db& db, const std::vector<std::int64_t>& rowids, JsonSink& sink);
// Both steps, the answer collected whole.
CollectedListing load_recordings_json(Db& db, const SessionOpen& session_open);
// The same listing as records.
std::vector<Recording> load_recordings(Db& db, const SessionOpen& session_open);
// Removes the audio files of that id, then its row and waveform caches. A file that cannot
// be removed ends it with the system's text, keeping the row (nothing of the recording is
// lost, and the delete can be tried again). An id that cannot name a file matches none.
void delete_recording(Db& db, const std::string& id);
// Removes the hidden partial copies that imports cut short left in the folder.
void sweep_import_leftovers();
// At the start, before any recording can begin: removes the copies beside the audio
// ("." + id + ".pending", the room a recording takes at its start or what its stop wrote
// there) that no recording needs any more, those of a recording that has its row and those
// with no audio beside them. A recording without its row keeps its copy for orphan recovery.
// Removes nothing when the rows cannot be read. Never throws.
void sweep_unsaved_leftovers(Db& db);
// The most channels a WAV file the library takes in may have (as many as libsndfile reads);
// a header claiming more describes no recording.
inline constexpr std::uint16_t kMaxImportChannels = 1024;
// What the library makes of a WAV file it is to take in.
struct ImportedWav {
  double duration = 0;      // seconds
  bool decodable = false;   // its samples can be read here, so it gets a preview and waveform
};
// The one rule for a WAV file taken into the library, whether picked on disk or sent by a
// page. A header in a format whose samples are not decoded here (µ-law, A-law, 64-bit float, a
// codec) is taken, with the length its header gives and no preview. A header that cannot
// describe any recording is refused with a sentence (why goes to the log): none at all, no
// data chunk, no channels or more than kMaxImportChannels, 0 Hz, or a block align that is
// not channels × bytes per sample for plain samples (0 for a codec).
ImportedWav check_wav_header(const std::filesystem::path& file);
// Copies an audio file into the recordings folder under a new id and stores its row. A WAV
// file refused by check_wav_header has its copy removed and no row stored.
Recording import_audio_file(Db& db, const std::string& source_path, const std::optional<std::string>& original_name);
// Peaks of a WAV file inside the recordings folder, served from the cache while the file is
// unchanged. `buckets` is clamped to 100..8000.
WaveformPeaks get_waveform_peaks(const std::string& file_path, std::uint64_t buckets);

// Audio file extensions the library takes in and removes, in the order of the import's error text.
extern const std::vector<std::string> kImportExtensions;

}  // namespace parlova
