// The recordings library on disk: the recordings folder, orphan recovery (with the recordings
// whose row waits for room, kept by keep_unsaved), the listing with its preview backfill,
// import, delete and the waveform peaks of a file.
#include "storage/library.h"
#include "storage/recordings_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "errors.h"
#include "folders.h"
#include "platform/paths.h"
#include "util/bounded_read.h"
#include "util/sha256.h"
#include "util/temp_file.h"
#include "util/text_util.h"
#include "util/time_text.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace parlova {

const std::vector<std::string> kImportExtensions = {"wav", "mp3",  "ogg", "oga", "opus",
                                                    "m4a", "mp4",  "aac", "flac", "webm"};

fs::path recordings_dir() {
  auto dir = platform::recordings_dir();
  if (!dir) fail("Cannot find home dir");
  return *dir;
}

fs::path ensure_recordings_dir() {
  auto dir = recordings_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    fail(os && is_no_space_errno(ec.value()) ? disk_full_text() : ec.message());
  }
  return dir;
}

namespace {

void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Repairs the header sizes of one orphan file; false leaves it alone (and without a row).
// A file named as sessions name theirs (`ours`) gets its sizes from its length. A file
// someone put here may still be being copied in, or carry chunks after its audio: it is
// listed as it is when its header agrees with its length, and rewritten only when its sizes
// are still zero, as a session leaves a file it never got to finish.
bool repair_orphan(const fs::path& path, std::uint64_t size, bool ours, double& duration) {
  if (size < 44) return false;
  const std::uint64_t data = size - 44;
  if (data > 0xFFFFFFDBull) return false;  // the RIFF size would not fit in 32 bits
  // A FIFO or device named *.wav must not hold the listing, and a link may point anywhere:
  // only a regular file of this folder is opened, without waiting.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    ::close(fd);
    return false;
  }
  unsigned char h[44];
  bool ok = ::pread(fd, h, 44, 0) == 44;
  // Only the layout that recording sessions write is rewritten in place; at any other
  // layout offsets 4 and 40 mean something else.
  ok = ok && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
       std::memcmp(h + 12, "fmt ", 4) == 0 && h[16] == 16 && h[17] == 0 && h[18] == 0 && h[19] == 0 &&
       std::memcmp(h + 36, "data", 4) == 0;
  std::uint16_t channels = static_cast<std::uint16_t>(h[22] | (h[23] << 8));
  std::uint32_t rate = static_cast<std::uint32_t>(h[24]) | (static_cast<std::uint32_t>(h[25]) << 8) |
                       (static_cast<std::uint32_t>(h[26]) << 16) | (static_cast<std::uint32_t>(h[27]) << 24);
  const std::uint16_t bits = static_cast<std::uint16_t>(h[34] | (h[35] << 8));
  ok = ok && channels != 0 && rate != 0 && bits == 16;
  bool rewrite = ours;
  if (ok && !ours) {
    const std::uint32_t stated = static_cast<std::uint32_t>(h[40]) | (static_cast<std::uint32_t>(h[41]) << 8) |
                                 (static_cast<std::uint32_t>(h[42]) << 16) | (static_cast<std::uint32_t>(h[43]) << 24);
    rewrite = stated == 0 && std::memcmp(h + 4, "\0\0\0\0", 4) == 0;
    ok = rewrite || stated == data;
  }
  if (ok && rewrite) {
    unsigned char riff_size[4], data_size[4];
    put_u32(riff_size, static_cast<std::uint32_t>(data + 36));
    put_u32(data_size, static_cast<std::uint32_t>(data));
    ok = ::pwrite(fd, riff_size, 4, 4) == 4 && ::pwrite(fd, data_size, 4, 40) == 4;
    if (ok) ::fsync(fd);
  }
  ::close(fd);
  if (!ok) return false;
  duration = static_cast<double>(data) / (static_cast<double>(channels) * rate * 2.0);
  return true;
}

}  // namespace

namespace {

fs::path unsaved_file(const fs::path& dir, const std::string& id) { return dir / ("." + id + ".pending"); }

// The copy beside the audio has its room taken when the recording starts, so that a stop on
// a disk without a byte free still has somewhere to write it. The room is kUnsavedRoomBytes
// of zeros; a written copy is a header of kCopyHeaderBytes ("parlova-pending 1 <length>
// <sha256 of the text>", padded with spaces, ending in a newline) followed by the recording's
// JSON text. The header is cleared before the text is written and put back last, each step
// flushed, so a write cut short leaves no header, or one its text does not match: no copy,
// never a wrong one. Copies of earlier versions are the JSON text alone, written whole.
constexpr std::size_t kUnsavedRoomBytes = 64 * 1024;
constexpr std::size_t kCopyHeaderBytes = 128;
constexpr std::string_view kCopyTag = "parlova-pending 1 ";
// The most a copy of any version is read up to.
constexpr std::uint64_t kCopyReadLimit = 1 << 20;

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string copy_header(std::string_view text) {
  std::string header = std::string(kCopyTag) + std::to_string(text.size()) + " " + sha256_hex(text);
  header.resize(kCopyHeaderBytes - 1, ' ');
  return header + '\n';
}

// Writes the copy into the room taken at the start. False when there is no room of ours to
// write into (none was taken, or something else is at its name); throws std::system_error
// when the write itself fails.
bool write_into_room(const fs::path& file, std::string_view text) {
  if (kCopyHeaderBytes + text.size() > kUnsavedRoomBytes) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kUnsavedRoomBytes) {
    ::close(fd);
    return false;
  }
  const bool ok = write_all_at(fd, std::string(kCopyHeaderBytes, '\0'), 0) && ::fdatasync(fd) == 0 &&
                  write_all_at(fd, text, kCopyHeaderBytes) && ::fdatasync(fd) == 0 &&
                  write_all_at(fd, copy_header(text), 0) && ::fdatasync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::system_error(err, std::generic_category());
  return true;
}

// What lies beside a recording's audio under the copy's name.
struct UnsavedCopy {
  enum class Kind { None, Copy, Empty, Unreadable } kind = Kind::None;
  std::optional<Recording> recording;  // for Copy
  std::string why;                     // for Unreadable
};

UnsavedCopy read_unsaved_file(const fs::path& dir, const std::string& id) {
  using Kind = UnsavedCopy::Kind;
  std::string text;
  try {
    text = read_regular_file(unsaved_file(dir, id), kCopyReadLimit, {.follow_links = false});
  } catch (const FileReadError& e) {
    if (e.fault == FileFault::Missing) return {};
    return {Kind::Unreadable, std::nullopt, e.what()};
  } catch (const std::exception& e) {
    return {Kind::Unreadable, std::nullopt, e.what()};
  }
  // A room taken at the start and never written (the recording never got to its stop).
  if (text.empty() || text[0] == '\0') return {Kind::Empty, std::nullopt, {}};
  std::string_view json = text;
  if (json.starts_with(kCopyTag)) {
    if (text.size() < kCopyHeaderBytes) return {Kind::Unreadable, std::nullopt, "a header cut short"};
    std::string_view header = std::string_view(text).substr(kCopyTag.size(), kCopyHeaderBytes - kCopyTag.size());
    const std::size_t space = header.find(' ');
    std::uint64_t length = 0;
    bool ok = space != std::string_view::npos && space > 0 && space <= 7;
    for (std::size_t i = 0; ok && i < space; ++i) {
      ok = header[i] >= '0' && header[i] <= '9';
      length = length * 10 + static_cast<std::uint64_t>(header[i] - '0');
    }
    ok = ok && kCopyHeaderBytes + length <= text.size();
    json = ok ? std::string_view(text).substr(kCopyHeaderBytes, length) : std::string_view();
    ok = ok && header.substr(space + 1, 64) == sha256_hex(json);
    if (!ok) return {Kind::Unreadable, std::nullopt, "a copy that does not match its header"};
  }
  try {
    if (!is_valid_utf8(json)) return {Kind::Unreadable, std::nullopt, "text that is not UTF-8"};
    Recording r = read_json<Recording>(parse_json_strict(json));
    if (r.id != id) return {Kind::Unreadable, std::nullopt, "the copy of another recording"};
    return {Kind::Copy, std::move(r), {}};
  } catch (const std::exception& e) {
    return {Kind::Unreadable, std::nullopt, e.what()};
  }
}

// Into the room taken at the start when there is one; otherwise replaced whole, which needs
// room on the disk, and a disk that is still full leaves the copy already there.
void write_unsaved_file(const fs::path& dir, const Recording& r) {
  try {
    const std::string text = to_json_text(to_json(r));
    if (!write_into_room(unsaved_file(dir, r.id), text)) replace_file_whole(unsaved_file(dir, r.id), text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[recording] %s: what its stop gave it is kept in memory only (%s)\n", r.id.c_str(), e.what());
  }
}

void forget_unsaved(Db& db, const fs::path& dir, const std::string& id) {
  db.forget_unsaved_recording(id);
  std::error_code ignored;
  fs::remove(unsaved_file(dir, id), ignored);
}

// The name replace_file_whole gives the temporary of a copy: "." + ".<id>.pending" + ".XXXXXX".
bool is_copy_temporary(std::string_view name) {
  constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
  if (name.size() < 2 + kSuffix || !name.starts_with("..")) return false;
  const std::string_view file = name.substr(1, name.size() - 1 - kSuffix);
  return file.ends_with(".pending") && is_replace_temporary(name, file);
}

}  // namespace

std::string disk_full_text() { return sqlite3_errstr(SQLITE_FULL); }

bool is_no_space_errno(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

bool is_no_space_error(std::string_view text) {
  return text == disk_full_text() || text == std::system_category().message(ENOSPC) ||
         text == std::system_category().message(EDQUOT) || text == std::system_category().message(EFBIG);
}

void reserve_unsaved(const fs::path& dir, const std::string& id) noexcept {
  const fs::path file = unsaved_file(dir, id);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  // Written out rather than only allocated, so that writing over it later needs nothing new.
  ok = ok && write_all_at(fd, std::string(kUnsavedRoomBytes, '\0'), 0);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok) return;
  if (fd >= 0) ::unlink(file.c_str());
  std::fprintf(stderr, "[recording] %s: no room kept for its title and folder (%s)\n", id.c_str(),
               std::system_category().message(err).c_str());
}

void release_unsaved(const fs::path& dir, const std::string& id) noexcept {
  std::error_code ignored;
  fs::remove(unsaved_file(dir, id), ignored);
}

void keep_unsaved(Db& db, const fs::path& dir, const Recording& r, bool no_space) noexcept {
  try {
    Recording kept = r;
    kept.preview_peaks.reset();  // computed again from the file
    db.keep_unsaved_recording(kept);
    // The page asks for the waiting recordings right after the stop, before any listing.
    db.add_waiting_recording({kept.id, kept.title, no_space});
    write_unsaved_file(dir, kept);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[recording] %s could not be kept for a later save: %s\n", r.id.c_str(), e.what());
  }
}

std::vector<WaitingRecording> recover_orphan_wavs(const fs::path& dir, Db& db, const SessionOpen& session_open) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) fail(ec.message());
  // Asked once: a lookup per file would hold the lock once per file.
  std::set<std::string> known;
  try {
    known = recording_ids(db);
  } catch (const CommandError&) {
    // unknown counts as no row; the insert below still never replaces a row
  }
  std::vector<WaitingRecording> waiting;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".wav") continue;
    // Any stem that is text and a plain name is an id: a recording copied here by hand is
    // listed too, once its header has the layout sessions write.
    const std::string id = path.stem().string();
    if (!is_valid_utf8(id) || !is_plain_name_component(id)) continue;
    if (known.count(id) > 0) continue;
    if (session_open && session_open(id)) continue;
    std::error_code st_ec;
    if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
    std::error_code size_ec;
    auto size = fs::file_size(path, size_ec);
    if (size_ec) continue;
    double duration = 0;
    if (!repair_orphan(path, size, is_canonical_uuid(id), duration)) continue;
    // A recording whose stop could not store its row keeps the title, folder and date it was
    // stopped with; any other file is a recovered recording.
    std::optional<Recording> kept = db.unsaved_recording(id);
    const bool kept_in_memory = kept.has_value();
    UnsavedCopy copy;
    if (!kept) {
      copy = read_unsaved_file(dir, id);
      kept = copy.recording;
    }
    // A copy read back from disk may have been written by anything: its title is held to the
    // rule a stop and a rename keep, and the recording is kept under the recovered title
    // rather than lost.
    if (kept && !is_allowed_recording_title(kept->title)) {
      std::fprintf(stderr, "[recording] %s is recovered under a new title: the kept one holds a control character\n",
                   id.c_str());
      kept->title = recovered_recording_title(std::chrono::system_clock::now());
    }
    try {
      if (kept) {
        Recording r = *kept;
        r.file_path = lossy_utf8(path.string());
        r.size = size;
        if (r.folder_id && !folder_exists_locked(db, *r.folder_id)) r.folder_id.reset();
        upsert_recording(db, r);
        forget_unsaved(db, dir, id);
      } else {
        insert_recovered_recording(db, id, lossy_utf8(path.string()), duration, size);
        // What stood under the copy's name told nothing: once the recording is listed it
        // has no use, and left there it would be read again at every listing.
        if (copy.kind == UnsavedCopy::Kind::Unreadable) {
          std::fprintf(stderr, "[recording] %s recovered without its copy beside the audio, which is removed: %s\n",
                       id.c_str(), copy.why.c_str());
        }
        if (copy.kind != UnsavedCopy::Kind::None) release_unsaved(dir, id);
      }
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[recording] %s waits to be saved: %s\n", id.c_str(), e.what());
      // Already beside the audio, or tried there at the stop: what is left is to remember it.
      if (kept && !kept_in_memory) db.keep_unsaved_recording(*kept);
      waiting.push_back({id, kept ? std::optional<std::string>(kept->title) : std::nullopt, is_no_space_error(e.what())});
    }
  }
  return waiting;
}

void backfill_preview_peaks(Db& db, std::vector<Recording>& list) {
  for (auto& r : list) {
    if (r.preview_peaks) continue;
    auto peaks = compute_preview_peaks(r.file_path);
    if (!peaks) continue;
    try {
      set_recording_preview_peaks(db, r.id, *peaks);
    } catch (const CommandError&) {
      // computed again at the next load
    }
    r.preview_peaks = std::move(peaks);
  }
}

namespace {

// A row without a preview gets one now, from its WAV file, stored for the next listing.
void backfill_stored_row(Db& db, StoredRow& row) {
  if (row.preview_peaks || row.error || !is_valid_utf8(row.file_path)) return;
  auto peaks = compute_preview_peaks(row.file_path);
  if (!peaks) return;
  try {
    set_recording_preview_peaks(db, row.id, *peaks);
  } catch (const CommandError&) {
    // computed again at the next load
  }
  row.preview_peaks = to_json_text(float_list_json(*peaks));
}

constexpr std::size_t kPieceBytes = 1 << 20;

}  // namespace

std::vector<std::int64_t> prepare_recordings_listing(Db& db, const SessionOpen& session_open) {
  auto dir = ensure_recordings_dir();
  try {
    db.set_waiting_recordings(recover_orphan_wavs(dir, db, session_open));
  } catch (const std::exception&) {
    // the listing goes on without recovery
  }
  return recording_rowids_newest_first(db);
}

RecordingListing write_recordings_listing(Db& db, const std::vector<std::int64_t>& rowids, JsonSink& sink) {
  RecordingListing listing;
  std::string piece;
  piece.reserve(kPieceBytes + (kPieceBytes >> 2));
  piece += '[';
  std::vector<StoredRow> batch;
  for (std::size_t next = 0; next < rowids.size();) {
    batch.clear();
    next = read_stored_rows(db, rowids, next, batch, kListingBatch);
    // Everything below runs without the lock.
    for (auto& row : batch) {
      backfill_stored_row(db, row);
      const std::size_t mark = piece.size();
      try {
        if (listing.count > 0) piece += ',';
        append_stored_row_json(piece, row);
        ++listing.count;
      } catch (const CommandError& e) {
        piece.resize(mark);
        listing.unreadable.push_back(describe_row(row));
        std::fprintf(stderr, "[db] %s left out of the listing: %s\n", describe_row(row).c_str(), e.what());
      }
      row = StoredRow{};  // its texts are in the answer now
      if (piece.size() >= kPieceBytes) {
        sink.write(piece);
        if (piece.capacity() < kPieceBytes) piece.reserve(kPieceBytes + (kPieceBytes >> 2));
      }
    }
  }
  piece += ']';
  sink.write(piece);
  return listing;
}

CollectedListing load_recordings_json(Db& db, const SessionOpen& session_open) {
  const auto rowids = prepare_recordings_listing(db, session_open);
  CollectingSink sink;
  CollectedListing out;
  static_cast<RecordingListing&>(out) = write_recordings_listing(db, rowids, sink);
  out.pieces = std::move(sink.pieces);
  return out;
}

std::vector<Recording> load_recordings(Db& db, const SessionOpen& session_open) {
  auto listing = load_recordings_json(db, session_open);
  std::string text;
  for (const auto& p : listing.pieces) text += p;
  std::vector<Recording> out;
  for (const auto& item : parse_json(text)) out.push_back(read_json<Recording>(item));
  return out;
}

void delete_recording(Db& db, const std::string& id) {
  auto dir = recordings_dir();
  // Audio first: when a file cannot be removed the row stays with its title, transcript and
  // summary, and the delete can simply be tried again.
  if (is_plain_name_component(id)) {
    for (const auto& ext : {"webm", "wav", "mp3", "ogg", "oga", "opus", "m4a", "mp4", "aac", "flac"}) {
      std::error_code ec;
      fs::remove(dir / (id + "." + ext), ec);
      if (ec) fail(ec.message());
    }
  }
  delete_recording_row(db, id);
  if (!is_plain_name_component(id)) return;
  forget_unsaved(db, dir, id);
  std::error_code ec;
  fs::directory_iterator caches(dir / ".waveforms", ec);
  if (!ec) {
    const std::string prefix = id + "_";
    for (; caches != fs::directory_iterator(); caches.increment(ec)) {
      if (ec) break;
      if (caches->path().filename().string().rfind(prefix, 0) == 0) {
        std::error_code ignored;
        fs::remove(caches->path(), ignored);
      }
    }
  }
}

void sweep_import_leftovers() {
  auto dir = platform::recordings_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;  // no folder yet: nothing was ever imported
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // The names copy_into_place gives its partial copies and replace_file_whole the
    // temporaries of a recording's copy beside its audio; nothing else is touched.
    const bool leftover = (name.size() > 6 && name.front() == '.' && name.ends_with(".part")) || is_copy_temporary(name);
    if (leftover && it->is_symlink(type_ec) == false && it->is_regular_file(type_ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void sweep_unsaved_leftovers(Db& db) {
  auto dir = platform::recordings_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;  // no folder yet: nothing was ever recorded
  std::set<std::string> rows;
  try {
    rows = recording_ids(db);
  } catch (const std::exception& e) {
    // Without the rows, a copy that recovery still needs cannot be told apart: all stay.
    std::fprintf(stderr, "[recording] copies beside the audio left for a later start: %s\n", e.what());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".pending";
    if (name.size() <= 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(1, name.size() - 1 - kSuffix.size());
    if (!is_plain_name_component(id)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    // Once the row is stored it is the truth, and a copy that recovery used to store it is
    // gone with that; a copy without audio beside it has nothing left to describe.
    struct stat audio {};
    const bool no_audio = ::lstat((*dir / (id + ".wav")).c_str(), &audio) != 0 && errno == ENOENT;
    if (rows.count(id) == 0 && !no_audio) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

namespace {

// Left free by an import, for the database and a recording under way.
constexpr std::uint64_t kImportSpaceReserve = 64ull << 20;

std::optional<std::string> usable_stem(const fs::path& p) {
  std::string stem = p.stem().string();
  if (stem.empty() || stem == "." || stem == ".." || !is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Copies through a hidden temporary name, so a copy cut short never looks like a recording.
// The bytes go through a plain read and write loop, so that a write refused for want of room
// (a full disk, the file-size limit, a quota) is told as a full disk and not as the generic
// I/O error a kernel-side copy reports for a short transfer.
void copy_into_place(const fs::path& source, const fs::path& target) {
  fs::path part = target.parent_path() / ("." + target.filename().string() + ".part");
  int err = 0;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) err = errno;
  int out = -1;
  if (err == 0) {
    out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) err = errno;
  }
  if (err == 0) {
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      errno = 0;
      if (!write_all_at(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), at)) {
        // A short write without an error number is a disk that took no more.
        err = errno != 0 ? errno : ENOSPC;
        break;
      }
      at += got;
    }
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (out >= 0 && ::close(out) != 0 && err == 0) err = errno;
  if (in >= 0) ::close(in);
  std::error_code ec;
  if (err == 0) fs::rename(part, target, ec);
  if (err == 0 && ec) err = ec.value();
  if (err != 0) {
    std::error_code ignored;
    fs::remove(part, ignored);
    if (is_no_space_errno(err)) fail(disk_full_text());
    fail("copy: " + std::system_category().message(err));
  }
}

}  // namespace

namespace {

// Formats whose block is one sample per channel, each of a whole number of bytes: PCM, IEEE
// float, A-law, µ-law. Any other tag is a coded format whose block is a frame of its codec.
bool is_sample_format(std::uint16_t tag) { return tag == 1 || tag == 3 || tag == 6 || tag == 7; }

// Why a header cannot describe any recording, or nothing when it can.
std::optional<std::string> wav_header_fault(const WavHeader& h) {
  if (h.channels == 0) return "no channels";
  if (h.channels > kMaxImportChannels) return std::to_string(h.channels) + " channels";
  if (h.sample_rate == 0) return "a sample rate of 0 Hz";
  if (is_sample_format(h.format)) {
    if (h.bits_per_sample == 0 || h.bits_per_sample > 64) {
      return "samples of " + std::to_string(h.bits_per_sample) + " bits";
    }
    // Each sample takes the whole bytes its bits need (12-bit samples take two).
    const std::uint32_t frame = static_cast<std::uint32_t>(h.channels) * ((h.bits_per_sample + 7u) / 8u);
    if (h.block_align != frame) {
      return "a block align of " + std::to_string(h.block_align) + " for " + std::to_string(h.channels) +
             " channels of " + std::to_string(h.bits_per_sample) + "-bit samples";
    }
  } else if (h.block_align == 0) {
    return "a block align of 0";
  }
  return std::nullopt;
}

}  // namespace

ImportedWav check_wav_header(const fs::path& file) {
  std::string why;
  WavHeader header;
  try {
    header = read_wav_header(file);
    if (auto fault = wav_header_fault(header)) why = *fault;
  } catch (const WavError& e) {
    why = e.what();
  }
  if (!why.empty()) {
    std::fprintf(stderr, "[library] refused a WAV file: %s\n", why.c_str());
    fail("The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was "
         "imported.");
  }
  ImportedWav out;
  try {
    const WavInfo info = read_wav_info(file);
    out.duration = static_cast<double>(info.total_samples() / info.channels) / info.sample_rate;
    out.decodable = true;
    return out;
  } catch (const WavError& e) {
    std::fprintf(stderr, "[library] a WAV file whose samples are not decoded here is taken without a preview: %s\n",
                 e.what());
  }
  // Samples we do not decode still have a length: the frames for plain samples, else the
  // data at the header's average byte rate.
  if (is_sample_format(header.format)) {
    out.duration = static_cast<double>(header.data_size / header.block_align) / header.sample_rate;
  } else if (header.byte_rate > 0) {
    out.duration = static_cast<double>(header.data_size) / header.byte_rate;
  }
  return out;
}

Recording import_audio_file(Db& db, const std::string& source_path, const std::optional<std::string>& original_name) {
  const fs::path source(source_path);
  struct stat st {};
  if (source_path.empty() || ::stat(source.c_str(), &st) != 0) fail("file not found: " + source_path);

  std::string ext = source.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!is_valid_utf8(ext)) ext.clear();
  ext = ascii_lowercase(ext);
  if (std::find(kImportExtensions.begin(), kImportExtensions.end(), ext) == kImportExtensions.end()) {
    std::string list;
    for (const auto& e : kImportExtensions) list += (list.empty() ? "" : ", ") + e;
    fail("formato no soportado: ." + ext + " (admitidos: " + list + ")");
  }

  if (!S_ISREG(st.st_mode)) fail("not a regular file: " + source_path);

  const fs::path dir = ensure_recordings_dir();
  // Checked before the copy: a copy that fills the disk would starve the recording that
  // may be running beside it, and fail anyway.
  if (struct statvfs vfs {}; ::statvfs(dir.c_str(), &vfs) == 0) {
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t needed = static_cast<std::uint64_t>(st.st_size) + kImportSpaceReserve;
    if (needed > available) {
      fail("not enough free space to import: " + std::to_string(st.st_size) + " bytes needed, " +
           std::to_string(available > kImportSpaceReserve ? available - kImportSpaceReserve : 0) + " available");
    }
  }
  Recording r;
  r.id = new_uuid_v4();
  const fs::path target = dir / (r.id + "." + ext);
  copy_into_place(source, target);

  std::error_code ec;
  auto size = fs::file_size(target, ec);
  r.size = ec ? 0 : size;
  bool decodable = false;
  if (ext == "wav") {
    // The copy is judged, not the picked file, which may change meanwhile: it is what the
    // library would keep. A refused copy goes, so the refusal leaves nothing behind.
    ImportedWav wav;
    try {
      wav = check_wav_header(target);
    } catch (const CommandError&) {
      fs::remove(target, ec);
      throw;
    }
    r.duration = wav.duration;
    decodable = wav.decodable;
  } else {
    // No header is read: the length the file would have at a constant 128 kbit/s.
    r.duration = static_cast<double>(r.size) * 8.0 / 128000.0;
  }

  std::optional<std::string> title;
  if (original_name) title = usable_stem(fs::path(*original_name));
  if (!title) title = usable_stem(source);
  r.title = title ? *title : "Importada " + now_utc_minute_text();
  r.date = now_rfc3339();
  r.file_path = lossy_utf8(target.string());
  if (decodable) r.preview_peaks = compute_preview_peaks(target);

  try {
    upsert_recording(db, r);
  } catch (const CommandError&) {
    // Without its row the copy would be a stray file in the library.
    fs::remove(target, ec);
    throw;
  }
  return r;
}

namespace {

// The file, resolved, when it lies inside the recordings folder.
fs::path inside_recordings(const std::string& file_path) {
  const fs::path dir = recordings_dir();
  fs::path p(file_path);
  std::error_code ec;
  fs::path full = p.is_absolute() ? fs::weakly_canonical(p, ec) : fs::path();
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) root = dir.lexically_normal();
  fs::path rel = full.empty() ? fs::path() : full.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    fail("file is outside the recordings folder: " + file_path);
  }
  return full;
}

}  // namespace

WaveformPeaks get_waveform_peaks(const std::string& file_path, std::uint64_t buckets) {
  const auto n = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(buckets, 100, 8000));
  const fs::path path = inside_recordings(file_path);
  const auto stamp = file_stamp(path);

  std::optional<fs::path> cache;
  try {
    cache = waveform_cache_path(path, n);
  } catch (const CommandError&) {
    // computed without the cache
  }
  if (cache && stamp) {
    if (auto cached = read_cached_peaks(*cache, *stamp)) return *cached;
  }

  std::string ext = path.extension().string();
  ext = ascii_lowercase(ext.empty() ? ext : ext.substr(1));
  if (ext != "wav") {
    fail("Unsupported format for peak streaming: " + ext + ". Only WAV files are supported.");
  }
  WaveformPeaks peaks;
  try {
    peaks = compute_waveform_peaks(path, n);
  } catch (const WavError& e) {
    fail(e.what());
  }
  // The stamp taken before reading: a file changed meanwhile is recomputed next time.
  if (cache && stamp) write_cached_peaks(*cache, peaks, *stamp);
  return peaks;
}

}  // namespace parlova
