#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "util/guarded.h"
#include "storage/records.h"

namespace parlova {

class Db;
class UpdateGate;

// The size of the canonical PCM header that every session file starts with.
inline constexpr std::uint64_t kWavHeaderBytes = 44;
// The most PCM data a WAV file can declare: its RIFF size (data + 36) must fit in 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;
// The header is rewritten and the file flushed once this much data has come in since the
// last time, which bounds both the cost and what a crash can cost (about 5.5 s of audio).
inline constexpr std::uint64_t kHeaderSyncBytes = 512 * 1024;

inline constexpr const char* kRecordingInProgress = "A recording is already in progress";
inline constexpr const char* kUnknownSession = "Unknown session";
inline constexpr const char* kOddChunk = "Chunk length must be even (16-bit PCM)";
inline constexpr const char* kRecordingTooLarge = "Recording too large (>4 GB data chunk)";
// The disk (or the database) is full: the audio written so far is complete in its file, and
// a recording whose row could not be stored is saved by a later listing, with its title and
// folder. The page matches this text and tells the user in words of its own.
inline constexpr const char* kKeptWithoutSpace = "recording-kept:no-space";

// How long a page may go unseen (no event stream, no block of audio) before its recording
// counts as abandoned: longer than a reconnection of its event stream takes (the browser
// retries after 1 s; a busy machine or a stream the core cut for its backlog take longer).
inline constexpr std::chrono::milliseconds kPageAbsenceLimit{5000};

// The page that started a session: the id a browser tab keeps across its reloads, and the
// id of the load itself. Empty when the caller did not say (the session then has no page
// to wait for).
struct SessionOwner {
  std::string page;
  std::string load;
};

// The file side of a session; only touched with the session's writer mutex held.
struct SessionWriter {
  int fd = -1;
  std::uint64_t data_len = 0;           // PCM bytes appended whole so far
  std::uint64_t header_synced_len = 0;  // data_len when the header sizes were last written
  bool closed = false;                  // finalized or aborted: takes no more chunks
};

// One open recording: a WAV file growing on disk. Shared by the registry and by every
// command working on it; the file is closed when the last of them lets go.
struct RecordingSession {
  RecordingSession(std::string id, std::filesystem::path path, int fd, std::uint32_t sample_rate = 48000,
                   std::uint16_t channels = 1);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  const std::string id;
  const std::filesystem::path path;
  const std::uint32_t sample_rate;
  const std::uint16_t channels;
  SessionOwner owner;  // set before the session is registered
  // When the page last sent a block (steady clock, in its own ticks): a page whose event
  // stream is gone for a moment still shows it is there by its audio.
  std::atomic<std::chrono::steady_clock::rep> last_block{0};
  // When the session was opened (steady clock ticks).
  std::chrono::steady_clock::rep opened_at = std::chrono::steady_clock::now().time_since_epoch().count();
  // Set (under the registry lock) by the finalize or abort that took the session over. The
  // entry stays in the registry until its file has a row or is gone, so orphan recovery
  // never takes a session's file for a lost recording.
  bool claimed = false;
  // Held by a command for the whole of its file work, so chunks land in order and a
  // finalize waits for a write already under way.
  std::mutex writer_mutex;
  SessionWriter writer;

  // The periodic disk flush runs beside the writes, so a disk that takes seconds to flush
  // never holds up the chunks queued behind it (the page holds what waits meanwhile, and
  // stops only once five minutes are waiting). Guarded by flush_mutex; an outcome is taken
  // by the next chunk.
  std::function<int(int)> disk_flush;
  std::mutex flush_mutex;
  bool flush_running = false;
  std::optional<std::string> flush_error;
  std::uint64_t flush_from = 0;  // header_synced_len before the running flush began
};

// The open recording sessions, by session id. At most one is open at a time. A session is
// registered before its file is created and leaves only after the file got its row or was
// deleted: a file in the folder whose id is not here is never one being written.
struct RecordingSessions {
  SharedGuarded<std::map<std::string, std::shared_ptr<RecordingSession>>> sessions;
  // How a session's file is flushed to the disk (returns -1 and sets errno on failure).
  std::function<int(int)> disk_flush = [](int fd) { return ::fdatasync(fd); };
  // How long finalize_open_sessions waits to see a page before it saves the page's recording.
  std::chrono::milliseconds page_absence_limit = kPageAbsenceLimit;
};

// The number of open sessions (not yet taken over by a finalize or abort); throws CommandError("state poisoned") when the lock is broken.
std::size_t active_session_count(RecordingSessions& sessions);
// True when a session is open, and also when that cannot be known.
bool sessions_open(RecordingSessions& sessions);
// The ids of every registered session, those being finalized or aborted included (their
// WAV files must not be touched by recovery).
std::set<std::string> open_session_ids(RecordingSessions& sessions);

// Registry operations; each holds the lock for the map operation only and throws
// CommandError("state poisoned") when the lock is broken.
// get_session and remove_session see only sessions not yet taken over; remove_session takes
// one over (no other command reaches it from then on) and forget_session drops its entry.
std::shared_ptr<RecordingSession> get_session(RecordingSessions& sessions, const std::string& id);
void insert_session(RecordingSessions& sessions, std::shared_ptr<RecordingSession> session);
std::shared_ptr<RecordingSession> remove_session(RecordingSessions& sessions, const std::string& id);
void forget_session(RecordingSessions& sessions, const std::string& id) noexcept;

// The 44-byte header of a 16-bit PCM file with both size fields 0.
std::string wav_header(std::uint32_t sample_rate, std::uint16_t channels);

// Writes the RIFF and data sizes from data_len (the writer mutex held). Throws CommandError
// with kRecordingTooLarge or the system's text.
void sync_wav_header(SessionWriter& writer);

// The four operations behind the commands. Failures are CommandErrors with the texts the
// front end shows.

// Opens a session and its file in the recordings folder, holding the update gate in its
// capture states; returns the session id.
std::string start_recording_session(RecordingSessions& sessions, UpdateGate& gate, bool mirror_shows_capture,
                                    std::uint32_t sample_rate, std::uint16_t channels,
                                    const SessionOwner& owner = {});
// Appends 16-bit PCM to the session's file.
void write_session_chunk(RecordingSessions& sessions, const std::string& id, std::span<const std::uint8_t> chunk);
// Closes the session, completes its file and stores its recording row. When the row cannot
// be stored the file stays complete and its title and folder are kept (keep_unsaved) for the
// listing that stores it; a full disk fails with kKeptWithoutSpace, other failures with their
// own text.
Recording finalize_session(RecordingSessions& sessions, UpdateGate& gate, Db& db, const std::string& id,
                           double duration, const std::string& title, const std::optional<std::string>& folder_id);
// Closes the session and deletes its file; an unknown id does nothing.
void abort_session(RecordingSessions& sessions, UpdateGate& gate, const std::string& id);
// Saves open sessions as recordings (default title, no folder, the duration of the data
// written) whose page went away, so that no one else would finalize them. Returns what was
// stored; a session that fails to save keeps its file for orphan recovery.
//
// A session belongs to the page that started it: `caller` (a page as it loads) saves the
// sessions of its own earlier loads (a reload) at once. A session of another page is saved
// only once that page has gone unseen for `page_absence_limit`: neither a stream of its load
// (`load_connected`) nor a block of audio came meanwhile. A stream is briefly gone whenever
// the page reconnects, so this waits up to that long. A session of the caller's own load is
// never touched. Without a check, every open session not of the caller's load is saved.
std::vector<Recording> finalize_open_sessions(RecordingSessions& sessions, UpdateGate& gate, Db& db,
                                              const SessionOwner& caller = {},
                                              const std::function<bool(const std::string&)>& load_connected = {});

// How long a session may go without a block of audio and still count as a recording that
// runs: a page that records sends one every tenth of a second, a start waits a few seconds
// for its first sound, and a paused recording is told by the page's own state.
inline constexpr std::chrono::milliseconds kSessionQuietLimit{10000};

// Whether an open session is taking audio: it got a block, or was opened, within
// `quiet_limit`. Also true when that cannot be known.
bool sessions_receiving(RecordingSessions& sessions, std::chrono::milliseconds quiet_limit = kSessionQuietLimit);

// The page that held the open sessions is gone for good (its process ended): each session is
// saved with the audio it holds (default title, no folder), or discarded, file and all, when it
// holds none. Returns what was saved; a session that fails to save keeps its file for orphan
// recovery.
std::vector<Recording> close_sessions_of_lost_page(RecordingSessions& sessions, UpdateGate& gate, Db& db);

// The title given at finalize without surrounding white space and trailing ".wav", then
// ".webm", suffixes; empty when nothing is left (the caller then uses the default title).
std::string strip_recording_title(std::string_view title);
// "Recording 2025-03-04 09:15", or "Grabación ..." when the interface is in Spanish.
std::string default_recording_title(bool spanish);

// For the exit sequence: brings every open session's header up to date and flushes its
// file to the disk, so the file is complete up to the last chunk; the file of a session that
// got no audio at all is removed. Sessions stay open.
// Never throws.
void flush_open_sessions(RecordingSessions& sessions) noexcept;

}  // namespace parlova
