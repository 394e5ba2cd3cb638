#include "audio/recording_sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/settings.h"
#include "storage/database.h"
#include "storage/recordings_table.h"
#include "storage/library.h"
#include "errors.h"
#include "folders.h"
#include "util/text_util.h"
#include "util/time_text.h"
#include "updates/update_gate.h"
#include "util/uuid.h"
#include "storage/waveform.h"

namespace fs = std::filesystem;

namespace parlova {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

std::chrono::steady_clock::rep steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void put_le(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes the whole buffer at `offset`; throws CommandError with the system's text. A
// failure may leave part of the buffer written.
void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(os_error(errno));
    }
    if (n == 0) fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

void flush_to_disk(int fd) {
  if (::fdatasync(fd) != 0) fail(os_error(errno));
}

// A file that will not become a recording; a failure to delete it is of no consequence
// to the caller, and orphan recovery would still find it.
void discard_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Appends a chunk after the counted data. A chunk that fails half-way is cut back off the
// file so the file always ends where data_len says and the next chunk stays aligned.
void append_chunk(SessionWriter& w, std::span<const std::uint8_t> chunk) {
  const std::uint64_t end = kWavHeaderBytes + w.data_len;
  try {
    write_all_at(w.fd, chunk.data(), chunk.size(), end);
  } catch (const CommandError&) {
    while (::ftruncate(w.fd, static_cast<off_t>(end)) != 0 && errno == EINTR) {
    }
    throw;
  }
  w.data_len += chunk.size();
}

void sync_and_flush(SessionWriter& w) {
  sync_wav_header(w);
  flush_to_disk(w.fd);
  w.header_synced_len = w.data_len;
}

void release_quietly(UpdateGate& gate) {
  try {
    gate.release_capture();
  } catch (const std::exception&) {
    // the caller's own failure is the one to report
  }
}

std::optional<std::string> existing_folder(Db& db, const std::optional<std::string>& folder_id) {
  if (!folder_id || trim_unicode_whitespace(*folder_id).empty()) return std::nullopt;
  if (!folder_exists_locked(db, *folder_id)) return std::nullopt;
  return folder_id;
}

std::optional<std::vector<float>> preview_peaks(const fs::path& path) {
  try {
    return compute_preview_peaks(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RecordingSession::RecordingSession(std::string session_id, fs::path file, int fd, std::uint32_t rate,
                                   std::uint16_t channel_count)
    : id(std::move(session_id)), path(std::move(file)), sample_rate(rate), channels(channel_count) {
  writer.fd = fd;
}

RecordingSession::~RecordingSession() {
  if (writer.fd >= 0) ::close(writer.fd);
}

std::size_t active_session_count(RecordingSessions& s) {
  auto lock = s.sessions.read();
  if (!lock) fail("state poisoned");
  std::size_t n = 0;
  for (const auto& [id, session] : **lock) n += session->claimed ? 0 : 1;
  return n;
}

bool sessions_open(RecordingSessions& s) {
  try {
    return active_session_count(s) > 0;
  } catch (const CommandError&) {
    return true;
  }
}

bool sessions_receiving(RecordingSessions& s, std::chrono::milliseconds quiet_limit) {
  const auto now = steady_now();
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(quiet_limit).count();
  try {
    auto lock = s.sessions.read();
    if (!lock) return true;
    for (const auto& [id, session] : **lock) {
      if (session->claimed) continue;
      const auto seen = std::max(session->last_block.load(), session->opened_at);
      if (now - seen <= limit) return true;
    }
  } catch (...) {
    return true;
  }
  return false;
}

std::set<std::string> open_session_ids(RecordingSessions& s) {
  std::set<std::string> ids;
  auto lock = s.sessions.read();
  if (!lock) fail("state poisoned");
  for (const auto& [id, session] : **lock) ids.insert(id);
  return ids;
}

std::shared_ptr<RecordingSession> get_session(RecordingSessions& s, const std::string& id) {
  auto lock = s.sessions.read();
  if (!lock) fail("state poisoned");
  auto it = (*lock)->find(id);
  return it == (*lock)->end() || it->second->claimed ? nullptr : it->second;
}

void insert_session(RecordingSessions& s, std::shared_ptr<RecordingSession> session) {
  auto lock = s.sessions.write();
  if (!lock) fail("state poisoned");
  auto id = session->id;
  (**lock)[id] = std::move(session);
}

std::shared_ptr<RecordingSession> remove_session(RecordingSessions& s, const std::string& id) {
  auto lock = s.sessions.write();
  if (!lock) fail("state poisoned");
  auto it = (*lock)->find(id);
  if (it == (*lock)->end() || it->second->claimed) return nullptr;
  it->second->claimed = true;
  return it->second;
}

void forget_session(RecordingSessions& s, const std::string& id) noexcept {
  try {
    auto lock = s.sessions.write();
    if (lock) (*lock)->erase(id);
  } catch (...) {
    // a broken registry answers "state poisoned" to everyone anyway
  }
}

std::string wav_header(std::uint32_t sample_rate, std::uint16_t channels) {
  unsigned char h[kWavHeaderBytes] = {};
  auto tag = [&h](int at, const char* text) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(text[i]);
  };
  tag(0, "RIFF");
  tag(8, "WAVE");
  tag(12, "fmt ");
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);
  put_le(h + 22, channels, 2);
  put_le(h + 24, sample_rate, 4);
  put_le(h + 28, static_cast<std::uint32_t>(sample_rate * channels * 2u), 4);
  put_le(h + 32, static_cast<std::uint16_t>(channels * 2u), 2);
  put_le(h + 34, 16, 2);
  tag(36, "data");
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

void sync_wav_header(SessionWriter& w) {
  if (w.data_len > kMaxWavDataBytes) fail(kRecordingTooLarge);
  unsigned char riff_size[4], data_size[4];
  put_le(riff_size, w.data_len + 36, 4);
  put_le(data_size, w.data_len, 4);
  write_all_at(w.fd, riff_size, 4, 4);
  write_all_at(w.fd, data_size, 4, 40);
}

std::string start_recording_session(RecordingSessions& sessions, UpdateGate& gate, bool mirror_shows_capture,
                                    std::uint32_t sample_rate, std::uint16_t channels,
                                    const SessionOwner& owner) {
  // The header holds the byte rate and block align in 32 and 16 bits.
  const std::uint64_t byte_rate = static_cast<std::uint64_t>(sample_rate) * channels * 2;
  if (sample_rate == 0 || channels == 0 || byte_rate > std::numeric_limits<std::uint32_t>::max() ||
      channels > std::numeric_limits<std::uint16_t>::max() / 2) {
    fail("Unsupported recording format: " + std::to_string(sample_rate) + " Hz, " + std::to_string(channels) +
         " channels");
  }
  if (active_session_count(sessions) != 0) fail(kRecordingInProgress);
  auto guard = gate.begin_capture(false, mirror_shows_capture);

  const fs::path dir = ensure_recordings_dir();
  // The session is registered before its file exists, so a listing running meanwhile
  // never takes the new file for a lost recording. Never truncate a file that is already
  // there: with a fresh random id that can only be another recording's audio.
  std::shared_ptr<RecordingSession> session;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = new_uuid_v4();
    session = std::make_shared<RecordingSession>(candidate, dir / (candidate + ".wav"), -1, sample_rate, channels);
    session->disk_flush = sessions.disk_flush;
    session->owner = owner;
    insert_session(sessions, session);
    int fd = ::open(session->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::lock_guard lock(session->writer_mutex);
      session->writer.fd = fd;
      break;
    }
    const int err = errno;
    forget_session(sessions, candidate);
    if (is_no_space_errno(err)) fail(disk_full_text());
    if (err != EEXIST || attempt >= 3) fail(os_error(err));
  }
  const std::string id = session->id;
  const fs::path path = session->path;

  // From here a failure removes the file again: half a header is no recording.
  try {
    const std::string header = wav_header(sample_rate, channels);
    write_all_at(session->writer.fd, header.data(), header.size(), 0);
  } catch (const CommandError& e) {
    discard_file(path);
    forget_session(sessions, id);
    if (is_no_space_error(e.what())) fail(disk_full_text());
    throw;
  } catch (...) {
    discard_file(path);
    forget_session(sessions, id);
    throw;
  }
  // The stop may find the disk full: the room for the title and folder it keeps is taken now.
  reserve_unsaved(dir, id);

  try {
    gate.mark_capture_saving(std::move(guard));
  } catch (const CommandError&) {
    discard_file(path);
    release_unsaved(dir, id);
    forget_session(sessions, id);
    fail(kCaptureInProgress);
  }
  return id;
}

namespace {

// A failed background flush is the next chunk's failure; the refresh is then due again.
void take_flush_outcome(RecordingSession& session) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(session.flush_mutex);
    if (!session.flush_error) return;
    error = std::move(session.flush_error);
    session.flush_error.reset();
    session.writer.header_synced_len = session.flush_from;
  }
  fail(*error);
}

// The header is rewritten here (a few bytes); the flush to the disk runs on its own thread,
// which keeps the session, and so its file, open until it is done.
void start_background_flush(const std::shared_ptr<RecordingSession>& session) {
  SessionWriter& w = session->writer;
  sync_wav_header(w);
  {
    std::lock_guard lock(session->flush_mutex);
    if (session->flush_running) return;  // due again with the next chunk
    session->flush_running = true;
    session->flush_from = w.header_synced_len;
    w.header_synced_len = w.data_len;
  }
  auto run = [session, fd = w.fd] {
    std::optional<std::string> error;
    const auto& flush = session->disk_flush;
    if ((flush ? flush(fd) : ::fdatasync(fd)) != 0) error = os_error(errno);
    std::lock_guard lock(session->flush_mutex);
    session->flush_running = false;
    if (error) session->flush_error = std::move(error);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: flush in line, as a slow write is better than none
    take_flush_outcome(*session);
  }
}

}  // namespace

void write_session_chunk(RecordingSessions& sessions, const std::string& id, std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  if (chunk.size() % 2 != 0) fail(kOddChunk);
  auto session = get_session(sessions, id);
  if (!session) fail(kUnknownSession);
  // Seen before the file work: a block waiting behind a slow disk still shows the page is there.
  session->last_block.store(steady_now());

  std::lock_guard lock(session->writer_mutex);
  SessionWriter& w = session->writer;
  // A write that was waiting while the session was finalized or aborted must not add to
  // a file that is already complete or deleted.
  if (w.closed) fail(kUnknownSession);
  // Refused before a byte is written, so what the file holds can still be finalized.
  if (chunk.size() > kMaxWavDataBytes - w.data_len) fail(kRecordingTooLarge);
  try {
    append_chunk(w, chunk);
    take_flush_outcome(*session);
    if (w.data_len - w.header_synced_len >= kHeaderSyncBytes) start_background_flush(session);
  } catch (const CommandError& e) {
    // Everything before this chunk is in the file; the page says so in its own words.
    if (is_no_space_error(e.what())) fail(kKeptWithoutSpace);
    throw;
  }
}

Recording finalize_session(RecordingSessions& sessions, UpdateGate& gate, Db& db, const std::string& id,
                           double duration, const std::string& title, const std::optional<std::string>& folder_id) {
  if (!get_session(sessions, id)) fail(kUnknownSession);
  // A failure here leaves the session open, so the caller can try again or abort.
  const auto folder = existing_folder(db, folder_id);

  auto session = remove_session(sessions, id);
  if (!session) fail(kUnknownSession);

  // The session is closed now whatever happens next, so every way out releases the gate;
  // a file that does not get its row is left complete on disk, and what the stop gave it is
  // kept for the orphan recovery that stores the row later.
  Recording r;
  std::string stripped = strip_recording_title(title);
  r.id = session->id;
  r.title = stripped.empty() ? default_recording_title(tray_prefers_spanish()) : std::move(stripped);
  r.date = now_rfc3339();
  r.duration = duration;
  r.file_path = lossy_utf8(session->path.string());
  r.folder_id = folder;
  try {
    {
      std::lock_guard lock(session->writer_mutex);
      SessionWriter& w = session->writer;
      w.closed = true;
      r.size = w.data_len + kWavHeaderBytes;
      sync_and_flush(w);
    }
    r.preview_peaks = preview_peaks(session->path);
    upsert_recording(db, r);
  } catch (const CommandError& e) {
    keep_unsaved(db, session->path.parent_path(), r, is_no_space_error(e.what()));
    forget_session(sessions, id);
    release_quietly(gate);
    if (is_no_space_error(e.what())) fail(kKeptWithoutSpace);
    throw;
  } catch (...) {
    forget_session(sessions, id);
    release_quietly(gate);
    throw;
  }
  release_unsaved(session->path.parent_path(), id);
  forget_session(sessions, id);

  try {
    gate.release_capture();
  } catch (const CommandError&) {
    fail(kCaptureInProgress);
  }
  return r;
}

void abort_session(RecordingSessions& sessions, UpdateGate& gate, const std::string& id) {
  auto session = remove_session(sessions, id);
  if (!session) return;
  {
    std::lock_guard lock(session->writer_mutex);
    session->writer.closed = true;
  }
  discard_file(session->path);
  release_unsaved(session->path.parent_path(), id);
  forget_session(sessions, id);
  try {
    gate.release_capture();
  } catch (const CommandError&) {
    fail(kCaptureInProgress);
  }
}

namespace {

bool still_open(RecordingSessions& sessions, const RecordingSession& session) {
  auto lock = sessions.sessions.read();
  if (!lock) fail("state poisoned");
  auto it = (*lock)->find(session.id);
  return it != (*lock)->end() && it->second.get() == &session && !session.claimed;
}

// Watches the sessions of other pages until each page has shown it is there (a stream of its
// load, or a block of audio since the watch began) or has gone unseen for `limit`; returns
// those of the pages that did not come back. Sessions finished meanwhile are dropped.
std::vector<std::shared_ptr<RecordingSession>> abandoned_sessions(
    RecordingSessions& sessions, std::vector<std::shared_ptr<RecordingSession>> watched,
    const std::function<bool(const std::string&)>& load_connected) {
  std::vector<std::shared_ptr<RecordingSession>> gone;
  const auto since = std::chrono::steady_clock::now();
  const auto since_ticks = since.time_since_epoch().count();
  const auto limit = sessions.page_absence_limit;
  while (!watched.empty()) {
    std::erase_if(watched, [&](const std::shared_ptr<RecordingSession>& session) {
      if (!still_open(sessions, *session)) return true;
      if (session->last_block.load() > since_ticks) return true;
      if (!session->owner.load.empty() && load_connected(session->owner.load)) return true;
      if (std::chrono::steady_clock::now() - since < limit) return false;
      gone.push_back(session);
      return true;
    });
    if (!watched.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return gone;
}

}  // namespace

std::vector<Recording> finalize_open_sessions(RecordingSessions& sessions, UpdateGate& gate, Db& db,
                                              const SessionOwner& caller,
                                              const std::function<bool(const std::string&)>& load_connected) {
  std::vector<std::shared_ptr<RecordingSession>> open;
  {
    auto lock = sessions.sessions.read();
    if (!lock) fail("state poisoned");
    for (const auto& [id, session] : **lock) {
      if (!session->claimed) open.push_back(session);
    }
  }
  std::vector<std::shared_ptr<RecordingSession>> gone, watched;
  for (auto& session : open) {
    const SessionOwner& owner = session->owner;
    if (!caller.load.empty() && owner.load == caller.load) continue;  // the caller's own
    // An earlier load of the caller's page has been replaced by this one: it is gone.
    const bool earlier_load = !caller.page.empty() && owner.page == caller.page;
    (earlier_load || !load_connected ? gone : watched).push_back(std::move(session));
  }
  // Judged outside the registry lock: finding out whether a page is still there takes a while.
  if (!watched.empty()) {
    auto abandoned = abandoned_sessions(sessions, std::move(watched), load_connected);
    gone.insert(gone.end(), abandoned.begin(), abandoned.end());
  }
  std::vector<Recording> saved;
  for (const auto& session : gone) {
    double duration = 0;
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(session->writer_mutex);
      const double bytes_per_second = 2.0 * session->sample_rate * session->channels;
      bytes = session->writer.data_len;
      duration = static_cast<double>(bytes) / bytes_per_second;
    }
    try {
      // A start that never got its first sound is no recording to keep.
      if (bytes == 0) {
        abort_session(sessions, gate, session->id);
        continue;
      }
      saved.push_back(finalize_session(sessions, gate, db, session->id, duration, "", std::nullopt));
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[recording] could not save the abandoned session %s: %s\n", session->id.c_str(),
                   e.what());
    }
  }
  return saved;
}

std::vector<Recording> close_sessions_of_lost_page(RecordingSessions& sessions, UpdateGate& gate, Db& db) {
  std::vector<std::shared_ptr<RecordingSession>> open;
  {
    auto lock = sessions.sessions.read();
    if (!lock) fail("state poisoned");
    for (const auto& [id, session] : **lock) {
      if (!session->claimed) open.push_back(session);
    }
  }
  std::vector<Recording> saved;
  for (const auto& session : open) {
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(session->writer_mutex);
      bytes = session->writer.data_len;
    }
    try {
      if (bytes == 0) {
        abort_session(sessions, gate, session->id);
        std::fprintf(stderr, "[recording] %s held no audio and is discarded\n", session->id.c_str());
        continue;
      }
      const double duration = static_cast<double>(bytes) / (2.0 * session->sample_rate * session->channels);
      saved.push_back(finalize_session(sessions, gate, db, session->id, duration, "", std::nullopt));
      std::fprintf(stderr, "[recording] %s saved with the %.1f s it holds\n", session->id.c_str(), duration);
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[recording] could not close the session %s: %s\n", session->id.c_str(), e.what());
    }
  }
  return saved;
}

std::string strip_recording_title(std::string_view title) {
  std::string_view t = trim_unicode_whitespace(title);
  for (std::string_view suffix : {std::string_view(".wav"), std::string_view(".webm")}) {
    while (t.ends_with(suffix)) t.remove_suffix(suffix.size());
  }
  return std::string(t);
}

std::string default_recording_title(bool spanish) {
  return std::string(spanish ? "Grabación" : "Recording") + " " + now_utc_minute_text();
}

void flush_open_sessions(RecordingSessions& sessions) noexcept {
  std::vector<std::shared_ptr<RecordingSession>> open;
  try {
    auto lock = sessions.sessions.read();
    if (!lock) return;
    for (const auto& [id, session] : **lock) open.push_back(session);
  } catch (...) {
    return;
  }
  for (const auto& session : open) {
    try {
      std::lock_guard lock(session->writer_mutex);
      if (session->writer.closed || session->writer.fd < 0) continue;
      if (session->writer.data_len == 0) {
        // A start that never got its first sound: nothing for the next start to recover.
        session->writer.closed = true;
        discard_file(session->path);
        release_unsaved(session->path.parent_path(), session->id);
        continue;
      }
      sync_and_flush(session->writer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[recording] could not flush %s: %s\n", session->id.c_str(), e.what());
    } catch (...) {
    }
  }
}

}  // namespace parlova
