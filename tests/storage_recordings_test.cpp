#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>

#include "storage/library.h"
#include "storage/recordings_table.h"
#include "support/storage_fixtures.h"
#include "util/text_util.h"
#include "util/uuid.h"

namespace parlova {
namespace {

using testing::pcm16;
using testing::read_bytes;
using testing::run_sql;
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
      {"session still open", open_id + ".wav", canonical},
      {"stem that is not text", "take\xff.wav", canonical},
  };
  for (const auto& c : cases) write_bytes(h.recordings() / c.name, c.bytes);
  // Entries that are no regular file: a FIFO would block the listing, a link leads elsewhere.
  ASSERT_EQ(::mkfifo((h.recordings() / "pipe.wav").c_str(), 0600), 0);
  write_bytes(h.home.path() / "elsewhere.wav", canonical);
  std::filesystem::create_symlink(h.home.path() / "elsewhere.wav", h.recordings() / "link.wav");

  auto list = load_recordings(*h.db, [&](const std::string& id) { return id == open_id; });
  EXPECT_TRUE(list.empty());
  for (const auto& c : cases) EXPECT_EQ(read_bytes(h.recordings() / c.name), c.bytes) << c.what;
  EXPECT_EQ(read_bytes(h.home.path() / "elsewhere.wav"), canonical);
}

TEST(StorageOrphans, AnyPlainTextStemIsARecording) {
  StorageHome h;
  // Recordings copied into the folder by hand, under names of their own.
  for (const char* stem : {"handmade", "Reunión del lunes", "take 2.final"}) {
    write_bytes(h.recordings() / (std::string(stem) + ".wav"),
                wav_bytes({.riff_size = 0, .data_size = 0}, std::string(960, '\x02')));
  }
  auto list = load_recordings(*h.db, kNoSessions);
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"Reunión del lunes", "handmade", "take 2.final"}));
  for (const auto& r : list) EXPECT_DOUBLE_EQ(r.duration, 960.0 / (2 * 48000)) << r.id;
}

// A file put here under a name of its own is never rewritten from its length: it may still be
// arriving, or carry chunks after its audio. It is listed once its header agrees with it.
TEST(StorageOrphans, AFileCopiedInIsListedAsItIsAndNeverCutShort) {
  StorageHome h;
  const std::string audio(960, '\x02');
  const std::string whole = wav_bytes({}, audio);
  struct Case {
    const char* what;
    std::string bytes;
    bool listed;
  } cases[] = {
      {"complete", whole, true},
      {"half copied", whole.substr(0, 44 + 480), false},
      {"a tag after the audio", whole + "LIST" + std::string("\x04\0\0\0", 4) + "INFO", false},
      {"24-bit", wav_bytes({.bits = 24}, std::string(960, '\x02')), false},
  };
  for (const auto& c : cases) write_bytes(h.recordings() / (std::string(c.what) + ".wav"), c.bytes);
  auto list = load_recordings(*h.db, kNoSessions);
  for (const auto& c : cases) {
    EXPECT_EQ(read_bytes(h.recordings() / (std::string(c.what) + ".wav")), c.bytes) << c.what;
    bool found = std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.id == c.what; });
    EXPECT_EQ(found, c.listed) << c.what;
  }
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

TEST(StorageDelete, AnyPlainNameIsAnIdAndOthersNameNoFile) {
  StorageHome h;
  write_bytes(h.recordings() / "x.wav", "keep");
  write_bytes(h.recordings() / "legacy 7.mp3", "audio");
  write_bytes(h.recordings() / ".waveforms" / "legacy 7_100.json", "{}");
  struct Case {
    std::string id;
    bool names_files;
  } cases[] = {
      {"legacy 7", true}, {"0E7C3B5A-1111-4222-8333-444455556666", true}, {"C:x", true},
      {"../x", false},    {"a/b", false},                                 {"", false},
      {".", false},       {"..", false},                                  {std::string("x\0y", 3), false},
  };
  for (const auto& c : cases) {
    upsert_recording(*h.db, Recording{.id = c.id, .title = "t", .date = "d", .file_path = "/x"});
    EXPECT_NO_THROW(delete_recording(*h.db, c.id)) << c.id;
    EXPECT_FALSE(get_recording_by_id(*h.db, c.id)) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(h.recordings() / "legacy 7.mp3"));
  EXPECT_FALSE(std::filesystem::exists(h.recordings() / ".waveforms" / "legacy 7_100.json"));
  EXPECT_TRUE(std::filesystem::exists(h.recordings() / "x.wav"));
  // No row and no files: nothing to do, and that is a success.
  EXPECT_NO_THROW(delete_recording(*h.db, "never-existed"));
}

TEST(StorageDelete, AudioThatCannotBeRemovedKeepsTheWholeRow) {
  StorageHome h;
  const std::string id = new_uuid_v4();
  // A non-empty folder in the place of the audio file cannot be removed.
  write_bytes(h.recordings() / (id + ".wav") / "inside", "x");
  write_bytes(h.recordings() / ".waveforms" / (id + "_100.json"), "{}");
  Recording r{.id = id, .title = "Board meeting", .date = "d", .file_path = "/x", .transcription = "words",
              .utterances = std::vector<Utterance>{{.start = 0, .end = 1, .text = "words"}}};
  upsert_recording(*h.db, r);
  EXPECT_THROW(delete_recording(*h.db, id), CommandError);
  EXPECT_EQ(get_recording_by_id(*h.db, id), r);
  EXPECT_TRUE(std::filesystem::exists(h.recordings() / ".waveforms" / (id + "_100.json")));
  // The next load does not bring the audio back as a second, "recovered" recording.
  auto list = load_recordings(*h.db, kNoSessions);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Board meeting");
}

// Rows as other versions, other programs or a damaged disk may leave them.
void insert_odd_rows(Db& db) {
  run_sql(db,
          "INSERT INTO recordings (id, title, created_at, duration, file_path, size, transcription, utterances, "
          "preview_peaks, meeting_summary, folder_id) VALUES "
          "('plain','Plain \"quoted\"\n','2024-06-01T00:00:00+00:00',61.5,'/p.wav',10,'line\tone',"
          "'[{\"speaker\":1,\"start\":0.0,\"end\":1.5,\"text\":\"hi \\\"you\\\"\"},{\"start\":2,\"end\":3,\"text\":\"ok\"}]',"
          "'[0.1,1.0,0]','{\"content\":\"c\",\"createdAt\":\"t\",\"provider\":\"ollama\",\"model\":\"m\"}','f1'),"
          "('arrays','a','2024-05-01T00:00:00+00:00',2,'/a.mp3',11,NULL,'[[7,0,1,\"as array\"]]','[0.5]',"
          "'[\"c\",\"t\",\"p\",null]',NULL),"
          "('extra keys','e','2024-04-01T00:00:00+00:00',3,'/e.wav',12,NULL,"
          "'[{\"start\":0,\"end\":1,\"text\":\"x\",\"mood\":{\"a\":[1]}}]','[0.25, 0.5 ]',"
          "'{\"content\":\"c\",\"createdAt\":\"t\",\"provider\":\"p\",\"tokens\":5}',NULL),"
          "('broken json','b','2024-03-01T00:00:00+00:00',4,'/b.wav',13,'',"
          "'not json','[0.5,0.2','{\"content\":1}',NULL),"
          "('wrong shapes','w','2024-02-01T00:00:00+00:00',5,'/w.wav',14,NULL,"
          "'[{\"start\":0,\"end\":1,\"text\":\"x\",\"speaker\":-1}]','[\"0.5\"]',"
          "'{\"content\":\"c\",\"content\":\"d\",\"createdAt\":\"t\",\"provider\":\"p\"}',NULL),"
          "('big speaker','s','2024-01-01T00:00:00+00:00',6,'/s.wav',15,NULL,"
          "'[{\"speaker\":4294967296,\"start\":0,\"end\":1,\"text\":\"x\"}]','[]','null',NULL)");
}

TEST(StorageListing, AnswerTextReadsAsTheRecordsItHolds) {
  StorageHome h;
  insert_odd_rows(*h.db);
  // The page's answer, copied from the stored columns where it can be, must say exactly what
  // reading every column and writing it again says.
  auto listing = load_recordings_json(*h.db, kNoSessions);
  std::string text;
  for (const auto& p : listing.pieces) text += p;
  Json expected = Json::array();
  for (const auto& r : list_recordings(*h.db)) expected.push_back(to_json(r));
  EXPECT_EQ(parse_json(text), expected);
  EXPECT_EQ(listing.count, 6u);
  EXPECT_TRUE(listing.unreadable.empty());
  // Spot checks of what the slow way made of the odd forms.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected[1]["utterances"][0]["text"], "as array");
  EXPECT_FALSE(expected[2]["utterances"][0].contains("mood"));
  EXPECT_FALSE(expected[3].contains("utterances"));
  EXPECT_FALSE(expected[4].contains("meetingSummary"));
  EXPECT_FALSE(expected[5].contains("utterances"));
}

TEST(StorageListing, UnreadableRowsAreLeftOutAndNamed) {
  StorageHome h;
  run_sql(*h.db,
          "INSERT INTO recordings (id, title, created_at, duration, file_path, size, transcription) VALUES "
          "('good 1','g','2024-01-03T00:00:00+00:00',1,'/g',1,NULL),"
          "('real size','r','2024-01-02T00:00:00+00:00',1,'/r',12.5,NULL),"
          "('bad title',CAST(X'C328' AS TEXT),'2024-01-02T00:00:00+00:00',1,'/t',1,NULL),"
          "('bad transcript','t','2024-01-02T00:00:00+00:00',1,'/t',1,CAST(X'FF' AS TEXT)),"
          "('blob path','b','2024-01-02T00:00:00+00:00',1,X'00',1,NULL),"
          "(NULL,'n','2024-01-02T00:00:00+00:00',1,'/n',1,NULL),"
          "('good 2','g','2024-01-01T00:00:00+00:00',1,'/g',1,NULL)");
  auto list = list_recordings(*h.db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "good 1");
  EXPECT_EQ(list[1].id, "good 2");
  auto listing = load_recordings_json(*h.db, kNoSessions);
  std::sort(listing.unreadable.begin(), listing.unreadable.end());
  EXPECT_EQ(listing.unreadable,
            (std::vector<std::string>{"a recording row", "recording bad title", "recording bad transcript",
                                      "recording blob path", "recording real size"}));
  EXPECT_EQ(load_recordings(*h.db, kNoSessions).size(), 2u);
  EXPECT_THROW(get_recording_by_id(*h.db, "real size"), CommandError);
}

TEST(StorageListing, ManyRowsComeInDateOrderAcrossBatches) {
  StorageHome h;
  // Enough text that the listing has to let go of the lock and come back several times.
  const std::string transcript(200'000, 'w');
  for (int i = 0; i < 300; ++i) {
    char date[40];
    std::snprintf(date, sizeof date, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    upsert_recording(*h.db, Recording{.id = "r" + std::to_string(i), .title = "t", .date = date, .file_path = "/x",
                                      .transcription = transcript});
  }
  auto listing = load_recordings_json(*h.db, kNoSessions);
  EXPECT_GT(listing.pieces.size(), 1u);
  std::string text;
  for (const auto& p : listing.pieces) text += p;
  auto list = parse_json(text);
  ASSERT_EQ(list.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(list[i]["id"], "r" + std::to_string(299 - i));
}

TEST(StorageImport, LeftoversOfCutShortImportsAreSweptAndNothingElse) {
  StorageHome h;
  auto dir = h.recordings();
  write_bytes(dir / ".1f0e.wav.part", "half");
  write_bytes(dir / ".x.mp3.part", "half");
  write_bytes(dir / "kept.part", "a user's file");
  write_bytes(dir / "rec.wav", "audio");
  write_bytes(dir / ".waveforms" / "rec_100.json", "{}");
  std::filesystem::create_directories(dir / ".dir.part");
  sweep_import_leftovers();
  EXPECT_FALSE(std::filesystem::exists(dir / ".1f0e.wav.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".x.mp3.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kept.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "rec.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".waveforms" / "rec_100.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".dir.part"));
  std::filesystem::remove_all(dir);
  EXPECT_NO_THROW(sweep_import_leftovers());  // no folder yet
}

// The temporaries a copy beside the audio is written through, when a copy was cut short,
// are swept at the start; a user's file of a like name is not.
TEST(StorageImport, TemporariesOfTheCopiesBesideTheAudioAreSwept) {
  StorageHome h;
  auto dir = h.recordings();
  const std::string id = new_uuid_v4();
  write_bytes(dir / (".." + id + ".pending.a1B2c3"), "{\"id\":");
  write_bytes(dir / ("." + id + ".pending"), "{}");
  write_bytes(dir / (".." + id + ".pending.toolong1"), "a user's file");
  write_bytes(dir / ("." + id + ".pending.a1B2c3"), "a user's file");
  sweep_import_leftovers();
  EXPECT_FALSE(std::filesystem::exists(dir / (".." + id + ".pending.a1B2c3")));
  EXPECT_TRUE(std::filesystem::exists(dir / ("." + id + ".pending")));
  EXPECT_TRUE(std::filesystem::exists(dir / (".." + id + ".pending.toolong1")));
  EXPECT_TRUE(std::filesystem::exists(dir / ("." + id + ".pending.a1B2c3")));
}

// Whatever stands under a copy's name and cannot be read (not the copy of this recording, a
// pipe, a link, too large, or room taken at the start and never written) is no copy: the
// recording is recovered without it, at once and without waiting on a pipe, and the thing is
// removed, so that it neither stays beside the audio nor is read again.
TEST(StorageOrphans, ACopyBesideTheAudioThatCannotBeReadIsRecoveredWithoutAndRemoved) {
  StorageHome h;
  auto dir = h.recordings();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const std::string& id)> make;
  } cases[] = {
      {"text that is not JSON", [](const auto& p, const auto&) { write_bytes(p, "{\"id\": \"cut"); }},
      {"another recording's copy", [](const auto& p, const auto&) { write_bytes(p, R"({"id":"x","title":"T","date":"2024-01-01T00:00:00+00:00","duration":1,"filePath":"/x","size":1})"); }},
      {"a pipe", [](const auto& p, const auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", [](const auto& p, const auto&) { std::filesystem::create_symlink("/etc/hostname", p); }},
      {"over 1 MB", [](const auto& p, const auto&) { write_bytes(p, std::string((1 << 20) + 1, ' ')); }},
      {"room never written", [](const auto& p, const auto&) { write_bytes(p, std::string(64 * 1024, '\0')); }},
      {"a copy cut short", [](const auto& p, const auto&) {
         write_bytes(p, "parlova-pending 1 400 " + std::string(64, 'a') + std::string(41, ' ') + "\n{\"id\"");
       }},
  };
  for (const auto& c : cases) {
    const std::string id = new_uuid_v4();
    write_bytes(dir / (id + ".wav"), wav_bytes({}, std::string(9600, '\x01')));
    const auto copy = dir / ("." + id + ".pending");
    c.make(copy, id);
    const auto started = std::chrono::steady_clock::now();
    auto list = load_recordings(*h.db, kNoSessions);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
    auto it = std::find_if(list.begin(), list.end(), [&](const Recording& r) { return r.id == id; });
    ASSERT_NE(it, list.end()) << c.what;
    EXPECT_EQ(it->title.rfind("Recuperada ", 0), 0u) << c.what;
    EXPECT_FALSE(it->folder_id) << c.what;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) << c.what;
  }
  EXPECT_TRUE(std::filesystem::exists("/etc/hostname"));
}

// The title a stop kept for a recording (beside its audio, or in memory) is held to the rule a
// stop and a rename keep: one with a control character gives way to the recovered title, and
// the recording is still listed with the rest of what was kept.
TEST(StorageOrphans, AKeptTitleWithAControlCharacterGivesWayToTheRecoveredTitle) {
  StorageHome h;
  auto dir = h.recordings();
  struct Case {
    const char* what;
    std::string title;
    bool allowed;
  } cases[] = {
      {"plain", "Standup", true},
      {"accents and emoji", "Reuni\xc3\xb3n \xf0\x9f\x93\x85", true},
      {"bell and escape", "\x07\x1b[31mRed alert", false},
      {"line break", "Standup\nrm -rf", false},
      {"tab", "Stand\tup", false},
      {"NUL", std::string("Stand\0up", 8), false},
      {"DEL", "Stand\x7fup", false},
      {"C1 control", "Stand\xc2\x85up", false},
  };
  for (const bool in_memory : {false, true}) {
    for (const auto& c : cases) {
      const std::string id = new_uuid_v4();
      write_bytes(dir / (id + ".wav"), wav_bytes({}, std::string(9600, '\x01')));
      Recording kept;
      kept.id = id;
      kept.title = c.title;
      kept.date = "2024-03-01T10:00:00+00:00";
      kept.duration = 0.1;
      kept.file_path = (dir / (id + ".wav")).string();
      if (in_memory) {
        h.db->keep_unsaved_recording(kept);
      } else {
        write_bytes(dir / ("." + id + ".pending"), to_json_text(to_json(kept)));
      }
      auto list = load_recordings(*h.db, kNoSessions);
      auto it = std::find_if(list.begin(), list.end(), [&](const Recording& r) { return r.id == id; });
      ASSERT_NE(it, list.end()) << c.what;
      if (c.allowed) {
        EXPECT_EQ(it->title, c.title) << c.what;
      } else {
        EXPECT_EQ(it->title.rfind("Recuperada ", 0), 0u) << c.what << " (in memory: " << in_memory << ")";
        EXPECT_FALSE(holds_control_character(it->title)) << c.what;
      }
      // The rest of what was kept stays.
      EXPECT_EQ(it->date, kept.date) << c.what;
      EXPECT_EQ(it->duration, 0.1) << c.what;
      EXPECT_EQ(get_recording_by_id(*h.db, id)->title, it->title) << c.what;
      EXPECT_FALSE(std::filesystem::exists(dir / ("." + id + ".pending"))) << c.what;
    }
  }
}

// The copy beside the audio (the room a recording takes at its start, or what its stop wrote
// into it) as the start-up sweep finds it. A recording with its row has no use for it any
// more, whatever it holds: the row is the truth. A recording without its row keeps it for
// orphan recovery, which lists the recording with what the copy holds and then removes it.
TEST(StorageOrphans, TheStartRemovesTheCopiesThatNoRecordingNeeds) {
  StorageHome h;
  auto dir = h.recordings();
  enum class Beside { Room, Copy };
  struct Case {
    const char* what;
    bool row;
    bool audio;
    Beside beside;
    bool swept;
    const char* listed_title;  // after the listing; nullptr when not listed
  } cases[] = {
      {"row, audio and its room never written", true, true, Beside::Room, true, "Row"},
      {"row, audio and a written copy", true, true, Beside::Copy, true, "Row"},
      {"row without audio and a written copy", true, false, Beside::Copy, true, "Row"},
      {"audio without a row and a written copy", false, true, Beside::Copy, false, "Copy"},
      {"audio without a row and its room never written", false, true, Beside::Room, false, "Recuperada "},
      {"neither row nor audio, room never written", false, false, Beside::Room, true, nullptr},
      {"neither row nor audio, a written copy", false, false, Beside::Copy, true, nullptr},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string id = new_uuid_v4();
    ids.push_back(id);
    const auto wav = dir / (id + ".wav");
    if (c.audio) write_bytes(wav, wav_bytes({}, std::string(9600, '\x01')));
    if (c.row) {
      Recording r;
      r.id = id;
      r.title = "Row";
      r.date = "2024-05-01T10:00:00+00:00";
      r.duration = 0.1;
      r.file_path = wav.string();
      r.size = 44 + 9600;
      upsert_recording(*h.db, r);
    }
    reserve_unsaved(dir, id);
    if (c.beside == Beside::Copy) {
      Recording r;
      r.id = id;
      r.title = "Copy";
      r.date = "2024-05-02T10:00:00+00:00";
      r.duration = 0.1;
      r.file_path = wav.string();
      keep_unsaved(*h.db, dir, r, true);
      h.db->forget_unsaved_recording(id);  // a new start: only the copy on disk is left
    }
    ASSERT_EQ(std::filesystem::file_size(dir / ("." + id + ".pending")), 64u * 1024) << c.what;
  }
  // A folder of that name is no copy, and stays.
  std::filesystem::create_directories(dir / ".folder.pending");

  sweep_unsaved_leftovers(*h.db);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(dir / ("." + ids[i] + ".pending")), !cases[i].swept) << cases[i].what;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".folder.pending"));

  auto list = load_recordings(*h.db, kNoSessions);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = cases[i];
    auto it = std::find_if(list.begin(), list.end(), [&](const Recording& r) { return r.id == ids[i]; });
    if (!c.listed_title) {
      EXPECT_EQ(it, list.end()) << c.what;
      continue;
    }
    ASSERT_NE(it, list.end()) << c.what;
    EXPECT_EQ(it->title.rfind(c.listed_title, 0), 0u) << c.what << ": " << it->title;
    EXPECT_FALSE(std::filesystem::exists(dir / ("." + ids[i] + ".pending"))) << c.what;
  }
}

// Without the rows there is no telling which copies recovery still needs: all of them stay.
TEST(StorageOrphans, TheStartRemovesNoCopyWhenTheRowsCannotBeRead) {
  StorageHome h;
  auto dir = h.recordings();
  std::filesystem::create_directories(dir);
  const std::string id = new_uuid_v4();
  reserve_unsaved(dir, id);
  ASSERT_TRUE(std::filesystem::exists(dir / ("." + id + ".pending")));
  run_sql(*h.db, "DROP TABLE recordings");
  sweep_unsaved_leftovers(*h.db);
  EXPECT_TRUE(std::filesystem::exists(dir / ("." + id + ".pending")));
}

}  // namespace
}  // namespace parlova
