#include <gtest/gtest.h>

#include "commands/recordings.h"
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

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

const SessionOpen kNoSessions = [](const std::string&) { return false; };

TEST(StorageOrphans, CanonicalWavWithoutRowIsRepairedAndListed) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  // A session cut short: header sizes still 0, 4800 bytes of mono 48 kHz samples behind it.
  WavSpec spec{.riff_size = 0, .data_size = 0};
  write_bytes(h.recordings() / (id + ".wav"), wav_bytes(spec, std::string(4800, '\x01')));

  auto list = load_recordings(*h.db, kNoSessions);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].title.rfind("Recuperada ", 0), 0u);
  EXPECT_DOUBLE_EQ(list[0].duration, 4800.0 / (2 * 48000));
  EXPECT_EQ(list[0].size, 4844u);
  EXPECT_EQ(list[0].file_path, (h.recordings() / (id + ".wav")).string());
  ASSERT_TRUE(list[0].preview_peaks);  // the backfill ran on the recovered row too
  auto bytes = read_bytes(h.recordings() / (id + ".wav"));
  EXPECT_EQ(le32(bytes, 4), 4844u - 8);
  EXPECT_EQ(le32(bytes, 40), 4844u - 44);
}

TEST(StorageOrphans, EmptyRecordingHasZeroDuration) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  write_bytes(h.recordings() / (id + ".wav"), wav_bytes({}, ""));
  auto list = load_recordings(*h.db, kNoSessions);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].duration, 0.0);
}

TEST(StorageOrphans, OtherFilesAreLeftUntouchedAndUnlisted) {
  StorageHome h;
  auto canonical = wav_bytes({.riff_size = 0, .data_size = 0}, std::string(100, '\0'));
  auto with_byte = [&](std::size_t at, char value) {
    auto b = canonical;
    b[at] = value;
    return b;
  };
  // A valid WAV whose header is not the 44-byte layout: a LIST chunk before the data.
  std::string listed = canonical.substr(0, 36) + "LIST" + std::string("\x04\0\0\0", 4) + "INFO" + canonical.substr(36);
  const std::string open_id = new_uuid_v4();
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
  } cases[] = {
      {"upper-case extension", new_uuid_v4() + ".WAV", canonical},
      {"no channels", new_uuid_v4() + ".wav", with_byte(22, 0)},
      {"no sample rate", new_uuid_v4() + ".wav", wav_bytes({.rate = 0, .riff_size = 0, .data_size = 0}, "xx")},
      {"no RIFF", new_uuid_v4() + ".wav", with_byte(0, 'X')},
      {"no WAVE", new_uuid_v4() + ".wav", with_byte(8, 'X')},
      {"fmt chunk of another length", new_uuid_v4() + ".wav", with_byte(16, 18)},
      {"other chunk before data", new_uuid_v4() + ".wav", listed},
      {"shorter than a header", new_uuid_v4() + ".wav", canonical.substr(0, 43)},
      {"not a recording id", "meeting.wav", canonical},
      {"session still open", open_id + ".wav", canonical},
  };
  for (const auto& c : cases) write_bytes(h.recordings() / c.name, c.bytes);

  auto list = load_recordings(*h.db, [&](const std::string& id) { return id == open_id; });
  EXPECT_TRUE(list.empty());
  for (const auto& c : cases) EXPECT_EQ(read_bytes(h.recordings() / c.name), c.bytes) << c.what;
}

TEST(StorageOrphans, FileWithARowIsNeverRewritten) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  auto stale = wav_bytes({.riff_size = 0, .data_size = 0}, std::string(64, '\0'));
  auto path = h.recordings() / (id + ".wav");
  write_bytes(path, stale);
  upsert_recording(*h.db, Recording{.id = id, .title = "Mine", .date = "2024-01-01T00:00:00+00:00",
                                    .file_path = path.string()});
  auto list = load_recordings(*h.db, kNoSessions);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Mine");
  EXPECT_EQ(read_bytes(path), stale);
}

TEST(StoragePreview, BackfillStoresThePreviewSoItIsComputedOnce) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  auto path = h.recordings() / (id + ".wav");
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 96; ++i) samples.insert(samples.end(), {16384, -16384});  // two frames per bucket
  write_bytes(path, wav_bytes({}, pcm16(samples)));
  Recording r{.id = id, .title = "t", .date = "2024-01-01T00:00:00+00:00", .file_path = path.string()};
  upsert_recording(*h.db, r);
  upsert_recording(*h.db, Recording{.id = "other", .title = "mp3", .date = "2023-01-01T00:00:00+00:00",
                                    .file_path = (h.recordings() / "x.mp3").string()});

  auto first = load_recordings(*h.db, kNoSessions);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0].preview_peaks);
  ASSERT_EQ(first[0].preview_peaks->size(), 96u);
  EXPECT_EQ((*first[0].preview_peaks)[0], 1.0f);
  EXPECT_FALSE(first[1].preview_peaks);

  // The second load must take the stored preview: the audio is gone by now.
  std::filesystem::remove(path);
  auto second = load_recordings(*h.db, kNoSessions);
  EXPECT_EQ(second[0].preview_peaks, first[0].preview_peaks);
}

TEST(StorageDelete, RemovesRowAudioAndOwnCachesOnly) {
  StorageHome h;
  const std::string id = new_uuid_v4(), other = new_uuid_v4();
  auto dir = h.recordings();
  for (const char* ext : {"wav", "mp3"}) write_bytes(dir / (id + "." + ext), "audio");
  write_bytes(dir / (other + ".wav"), "audio");
  for (const char* cache : {"_100.json", "_8000.json"}) {
    write_bytes(dir / ".waveforms" / (id + cache), "{}");
    write_bytes(dir / ".waveforms" / (other + cache), "{}");
  }
  upsert_recording(*h.db, Recording{.id = id, .title = "t", .date = "d", .file_path = (dir / (id + ".wav")).string()});

  delete_recording(*h.db, id);
  EXPECT_FALSE(get_recording_by_id(*h.db, id));
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".wav")));
  EXPECT_FALSE(std::filesystem::exists(dir / (id + ".mp3")));
  EXPECT_FALSE(std::filesystem::exists(dir / ".waveforms" / (id + "_100.json")));
  EXPECT_TRUE(std::filesystem::exists(dir / (other + ".wav")));
  EXPECT_TRUE(std::filesystem::exists(dir / ".waveforms" / (other + "_100.json")));

  // Nothing left of it: still a success.
  EXPECT_NO_THROW(delete_recording(*h.db, id));
}

TEST(StorageDelete, IdsThatAreNotRecordingIdsAreRefusedBeforeAnythingChanges) {
  StorageHome h;
  write_bytes(h.recordings() / "x.wav", "keep");
  for (std::string id : {"../x", "x", "a/b", "C:x", "", "0E7C3B5A-1111-4222-8333-444455556666",
                         "0e7c3b5a-1111-4222-8333-44445555666/"}) {
    upsert_recording(*h.db, Recording{.id = id, .title = "t", .date = "d", .file_path = "/x"});
    try {
      delete_recording(*h.db, id);
      ADD_FAILURE() << "accepted " << id;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid recording id: " + id);
    }
    EXPECT_TRUE(get_recording_by_id(*h.db, id)) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(h.recordings() / "x.wav"));
}

TEST(StorageDelete, AudioThatCannotBeRemovedNeverLeavesARowWithoutAudio) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  // A non-empty folder in the place of the audio file cannot be removed.
  write_bytes(h.recordings() / (id + ".wav") / "inside", "x");
  upsert_recording(*h.db, Recording{.id = id, .title = "t", .date = "d", .file_path = "/x"});
  EXPECT_THROW(delete_recording(*h.db, id), CommandError);
  EXPECT_FALSE(get_recording_by_id(*h.db, id));
}

}  // namespace
}  // namespace parlova
