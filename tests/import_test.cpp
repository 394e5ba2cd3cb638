/*
 * Checks that import_audio_file keeps the recordings folder and the database in step: a successful
 * import adds one copy and one row, a failed one adds neither. Each test works in its own
 * StorageHome, writes source files outside the recordings folder and imports them from there.
 * Results are then read from both sides, the folder through library_files or a directory walk and
 * the rows through list_recordings or get_recording_by_id.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "storage/library.h"
#include "storage/recordings_table.h"
#include "support/storage_fixtures.h"
#include "util/uuid.h"

namespace parlova {
namespace {

using testing::pcm16;
using testing::read_bytes;
using testing::StorageHome;
using testing::wav_bytes;
using testing::WavSpec;
using testing::write_bytes;

// Audio files in the recordings folder, hidden files and the cache folder left out.
std::vector<std::string> library_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // directory_iterator throws on a missing folder, so a library that was never created counts as
  // empty.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name[0] != '.') out.push_back(name);
  }
  return out;
}

TEST(ImportAudio, CopiesTheFileUnderANewIdAndStoresItsRow) {
  StorageHome h;
  auto src = h.home.path() / "incoming";
  // Without a WAV header the length is estimated from the size at 128 kbit/s: 16000 bytes * 8 /
  // 128000 = 1 s, and 1920000 bytes give 120 s. The WAV case tells the two methods apart: its
  // header gives 50 s, where the estimate would give about 600 s. A title loses only its last
  // extension, so "Weekly sync.final.ogg" keeps ".final".
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    std::optional<std::string> original_name;
    std::string ext, title;
    double duration;
    bool preview;
  } cases[] = {
      {"upper-case extension", "Talk.MP3", std::string(16000, 'm'), std::nullopt, "mp3", "Talk", 1.0, false},
      {"length at 128 kbit/s", "call.m4a", std::string(1920000, 'a'), std::nullopt, "m4a", "call", 120.0, false},
      {"WAV length from its header", "stereo.wav",
       wav_bytes({.channels = 2}, std::string(9600000, '\0')), std::nullopt, "wav", "stereo", 50.0, true},
      {"title from the original name", "tmp123.ogg", "ogg", "Weekly sync.final.ogg", "ogg", "Weekly sync.final",
       3 * 8 / 128000.0, false},
  };
  for (const auto& c : cases) {
    write_bytes(src / c.file, c.bytes);
    Recording r = import_audio_file(*h.db, (src / c.file).string(), c.original_name);
    EXPECT_TRUE(is_canonical_uuid(r.id)) << c.what;
    // The copy is named by the new id and the lower-case extension, so Talk.MP3 is stored as the
    // id plus ".mp3" and the source's own name survives only in the title.
    auto copy = h.recordings() / (r.id + "." + c.ext);
    EXPECT_EQ(r.file_path, copy.string()) << c.what;
    EXPECT_EQ(read_bytes(copy), c.bytes) << c.what;
    EXPECT_EQ(r.title, c.title) << c.what;
    EXPECT_DOUBLE_EQ(r.duration, c.duration) << c.what;
    EXPECT_EQ(r.size, c.bytes.size()) << c.what;
    EXPECT_EQ(r.preview_peaks.has_value(), c.preview) << c.what;
    if (r.preview_peaks) {
      EXPECT_EQ(r.preview_peaks->size(), 96u);
    }
    EXPECT_FALSE(r.transcription || r.utterances || r.meeting_summary || r.folder_id) << c.what;
    // The returned value must equal the stored row field by field, so callers can use it without
    // reading it back.
    EXPECT_EQ(get_recording_by_id(*h.db, r.id), r) << c.what;
  }
  EXPECT_EQ(list_recordings(*h.db).size(), std::size(cases));
  // A WAV that cannot be read is no longer taken in with a length of 0: it is refused, and
  // neither a row nor a copy is left (the cases of header are in StorageBridge).
  const auto files = library_files(h.recordings());
  write_bytes(src / "broken.wav", "not a wav at all");
  EXPECT_THROW(import_audio_file(*h.db, (src / "broken.wav").string(), std::nullopt), CommandError);
  // The copies from the good cases are still there, so the folder is compared with its listing
  // from before the bad import, not with an empty one.
  EXPECT_EQ(library_files(h.recordings()), files);
  EXPECT_EQ(list_recordings(*h.db).size(), std::size(cases));
}

TEST(ImportAudio, SameSourceTwiceGivesTwoIndependentRecordings) {
  StorageHome h;
  auto src = h.home.path() / "a.flac";
  write_bytes(src, "flac");
  auto a = import_audio_file(*h.db, src.string(), std::nullopt);
  auto b = import_audio_file(*h.db, src.string(), std::nullopt);
  // Imports are not merged by path or content; distinct ids keep the second copy from replacing
  // the first.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(library_files(h.recordings()).size(), 2u);
}

TEST(ImportAudio, RefusedSourcesLeaveNothingBehind) {
  StorageHome h;
  write_bytes(h.home.path() / "notes.txt", "text");
  write_bytes(h.home.path() / "README", "text");
  const std::string list = " (admitidos: wav, mp3, ogg, oga, opus, m4a, mp4, aac, flac, webm)";
  const std::string missing = (h.home.path() / "gone.mp3").string();
  const std::string fifo = (h.home.path() / "pipe.wav").string();
  // The name has an accepted extension, so only a check of the file type can refuse it. Opening a
  // pipe for reading normally blocks until a writer appears, and this one has none.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file larger than the disk's free space: refused before a byte is copied.
  std::filesystem::create_directories(h.recordings());
  const std::string huge = (h.home.path() / "huge.wav").string();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(h.recordings().c_str(), &vfs), 0);
  // f_bavail counts units of f_frsize bytes, hence the product; the extra 1 GiB keeps the file too
  // large even if some space is freed while the test runs.
  const auto huge_size = static_cast<off_t>(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize + (1ull << 30));
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, which lets the file claim more bytes than
    // the disk could hold.
    ASSERT_EQ(::ftruncate(fd, huge_size), 0);
    ::close(fd);
  }
  // Messages are compared word for word. A name without an extension leaves a bare "." in the
  // text, and an empty path is reported as not found, not as an unsupported format.
  struct Case {
    std::string source;
    std::string error;
  } cases[] = {
      {(h.home.path() / "notes.txt").string(), "formato no soportado: .txt" + list},
      {(h.home.path() / "README").string(), "formato no soportado: ." + list},
      {missing, "file not found: " + missing},
      {"", "file not found: "},
      {fifo, "not a regular file: " + fifo},
      {huge, "not enough free space to import: " + std::to_string(huge_size) + " bytes needed, "},
  };
  for (const auto& c : cases) {
    try {
      import_audio_file(*h.db, c.source, std::nullopt);
      ADD_FAILURE() << "accepted " << c.source;
    } catch (const CommandError& e) {
      // The free-space text ends with what is available, which the disk decides.
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
      // A trailing ", " marks the one message with a variable ending; the others must match to
      // their last character, including the empty path's, which ends in ": ".
      if (!c.error.ends_with(", ")) EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_TRUE(library_files(h.recordings()).empty());
  EXPECT_TRUE(list_recordings(*h.db).empty());
}

TEST(ImportAudio, ACopyWithoutItsRowIsRemoved) {
  StorageHome h;
  auto src = h.home.path() / "a.mp3";
  write_bytes(src, "mp3");
  // The database is made unusable only now, with a valid source in place, so the failure comes
  // from the storage side and not from the file.
  h.db->conn().poison();
  EXPECT_THROW(import_audio_file(*h.db, src.string(), std::nullopt), CommandError);
  std::vector<std::string> all;
  // The folder is walked directly because library_files skips names starting with a dot, and a
  // hidden leftover must count here too.
  for (const auto& e : std::filesystem::directory_iterator(h.recordings())) all.push_back(e.path().filename());
  EXPECT_TRUE(all.empty()) << all.size();
  // Cleaning up removes the copy only; the source must keep its bytes.
  EXPECT_EQ(read_bytes(src), "mp3");
}

}  // namespace
}  // namespace parlova
