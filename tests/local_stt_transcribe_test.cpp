#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "cloud/cloud_stt.h"
#include "ipc/http_server.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "local_stt/transcribe.h"
#include "platform/paths.h"
#include "support/test_core.h"
#include "support/wav_file.h"
#include "util/temp_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::TestCore;

const fs::path kTinyModel = PARLOVA_TINY_WHISPER_MODEL;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LocalSttMerge, KeepsEachStretchOfAudioOnce) {
  // Second window starts 15 s before its chunk at 600 s, so its offset is 585.
  std::vector<ChunkTranscript> chunks = {
      {{{0, 10, "a"}, {590, 598.2, "b"}, {600, 605, "trailing context"}}, 0, -kInf, 600},
      // 598.0 after shifting starts after the floor 598.2 - 0.3 = 597.9: kept.
      {{{5, 10, "leading context"}, {13, 16, "kept near the border"}, {20, 25, "c"}}, 585, 600, 1200},
  };
  auto merged = merge_chunk_segments(chunks);
  std::vector<std::string> texts;
  for (const auto& s : merged) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "kept near the border", "c"}));
  EXPECT_DOUBLE_EQ(merged[2].start, 598.0);
  EXPECT_DOUBLE_EQ(merged[3].start, 605.0);
}

TEST(LocalSttMerge, BoundsAreInclusiveBelowAndExclusiveAbove) {
  std::vector<ChunkTranscript> chunks = {
      {{{0, 5, "a"}}, 0, -kInf, 10},
      {{{4.7, 6, "at the floor"}, {10, 11, "at the upper bound"}}, 0, 10, 10},
  };
  auto merged = merge_chunk_segments(chunks);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].text, "at the floor");
}

TEST(LocalSttJoin, LeavesOutSoundTagsAndBreaksParagraphsAtLongPauses) {
  struct Case {
    std::vector<TranscriptSegment> segments;
    std::string text;
  } cases[] = {
      {{{0, 10, " Hello "}, {13.0, 14, "there"}}, "Hello there"},
      {{{0, 10, "Hello"}, {13.01, 14, "there"}}, "Hello\n\nthere"},
      {{{0, 1, "[Music]"}, {1, 2, " (laughs)"}, {2, 3, "*sigh*"}, {3, 4, "**"}, {4, 5, "*"}, {5, 6, "  "}}, "** *"},
      {{}, ""},
      {{{0, 1, "[BLANK_AUDIO]"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_segment_texts(c.segments, 3.0), c.text);
}

TEST(LocalSttWindow, TakesContextFromBothNeighbours) {
  std::vector<float> tail = {1, 2, 3, 4}, chunk = {5, 6}, head = {7, 8, 9};
  auto w = build_chunk_window(tail, chunk, head, 2);
  EXPECT_EQ(w.samples, (std::vector<float>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(w.leading, 2u);
  auto first = build_chunk_window({}, chunk, {}, 2);
  EXPECT_EQ(first.samples, chunk);
  EXPECT_EQ(first.leading, 0u);
}

TEST(LocalSttPcm, DecodesLittleEndianPairsAndIgnoresAnOddByte) {
  std::string bytes = {char(0x01), char(0x00), char(0xff), char(0x7f), char(0x00), char(0x80), char(0x42)};
  EXPECT_EQ(pcm_bytes_to_samples(bytes), (std::vector<std::int16_t>{1, 32767, -32768}));
  EXPECT_EQ(pcm_bytes_to_samples(std::string(32001, '\0')).size(), 16000u);
}

// The whole core with the generated model installed as the base model.
struct LocalSttCommands : ::testing::Test {
  TestCore core;
  fs::path temp = core.home.path() / "tmp";
  fs::path recordings = *platform::recordings_dir();
  std::optional<std::string> saved_tmpdir;

  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
    fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    fs::create_directories(recordings);
    stt().engine->set_thread_count(1);  // the suites run side by side
  }
  void TearDown() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  LocalStt& stt() { return core.app.state<LocalStt>(); }

  void install_tiny_base() {
    fs::copy_file(kTinyModel, stt_models_dir() / "ggml-base.bin", fs::copy_options::overwrite_existing);
    (**stt().models.lock())[0].size_bytes = fs::file_size(kTinyModel);
  }

  TestCore::Reply transcribe(const std::string& file, const std::string& language = "en") {
    return core.invoke("transcribe_audio_local", Json{{"filePath", file}, {"language", language}});
  }

  testing::HttpResult pcm(const std::string& body, std::map<std::string, std::string> extra = {},
                          const std::string& type = "application/octet-stream") {
    std::map<std::string, std::string> headers = {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", type}};
    headers.insert(extra.begin(), extra.end());
    return http_request(core.port, "POST", "/ipc/local_stt_transcribe_pcm", headers, body);
  }

  bool temp_is_empty() { return fs::is_empty(temp); }
};

TEST_F(LocalSttCommands, WithoutAModelBothCommandsAskForOne) {
  testing::write_tone_wav(recordings / "a.wav", 16000, 1, 2);
  EXPECT_EQ(transcribe((recordings / "a.wav").string()).value, Json("local-stt:no-model"));
  EXPECT_EQ(pcm(std::string(3200, '\0')).body, R"("local-stt:no-model")");
}

// Recordings of three minutes at 48 kHz stereo and 16 kHz mono, cut into 60-second chunks so
// that two chunk borders are crossed: every stretch of the file is transcribed once.
TEST_F(LocalSttCommands, ChunkBordersMergeWithoutLostOrDoubledSegments) {
  install_tiny_base();
  (**stt().chunking.lock()).chunk_seconds = 60;
  testing::write_tone_wav(recordings / "stereo48.wav", 48000, 2, 180);
  testing::write_tone_wav(recordings / "mono16.wav", 16000, 1, 180);
  // Segment by segment: they cover the file in order, each stretch once.
  FileTranscriptionStats stats;
  auto segments = transcribe_wav_segments(recordings / "stereo48.wav", SpeechModelKind::Base, stt_models_dir() / "ggml-base.bin",
                                          "en", *stt().engine, FileChunking{60, 240000}, &stats);
  EXPECT_EQ(stats.chunks, 3u);
  ASSERT_EQ(segments.size(), 12u);
  EXPECT_DOUBLE_EQ(segments.front().start, 0.0);
  EXPECT_GE(segments.back().end, 180.0);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    EXPECT_GE(segments[i].start, segments[i - 1].end - 0.3) << "overlap at " << i;
    EXPECT_LE(segments[i].start, segments[i - 1].end + 1e-9) << "gap at " << i;
  }
  // Through the command, both recordings give the twelve segments' texts and leave no
  // temporary folder behind.
  for (const char* name : {"stereo48.wav", "mono16.wav"}) {
    auto reply = transcribe((recordings / name).string());
    ASSERT_EQ(reply.status, 200) << name << ": " << to_json_text(reply.value);
    const std::string text = reply.value.get<std::string>();
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 11) << name << ": " << text;
    EXPECT_TRUE(temp_is_empty()) << name;
  }
}

// Another copy of the program starting meanwhile sweeps the temporary folder, as often as
// it likes: the chunks of a transcription that runs stay until it is done with them.
TEST_F(LocalSttCommands, StartSweepsOfAnotherCopyLeaveTheChunksOfOneThatRuns) {
  install_tiny_base();
  testing::write_tone_wav(recordings / "mono16.wav", 16000, 1, 180);
  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    while (!done) {
      sweep_local_stt_leftovers();
      ++sweeps;
    }
  });
  std::vector<TranscriptSegment> segments;
  try {
    segments = transcribe_wav_segments(recordings / "mono16.wav", SpeechModelKind::Base, stt_models_dir() / "ggml-base.bin",
                                       "en", *stt().engine, FileChunking{60, 240000});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(segments.size(), 12u);
  EXPECT_GT(sweeps.load(), 0);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LocalSttCommands, BadFileInputGetsAClearErrorAndLeavesNothing) {
  install_tiny_base();
  testing::write_file(recordings / "empty.wav", "");
  testing::write_file(recordings / "short.wav", std::string("RIFF\x04\0\0\0WAVE", 12));
  testing::write_file(recordings / "meeting.mp3", "ID3");
  testing::write_file(recordings / "noext", "RIFF");
  testing::write_tone_wav(core.home.path() / "outside.wav", 16000, 1, 1);
  fs::create_symlink(core.home.path() / "outside.wav", recordings / "link.wav");
  testing::write_tone_wav(recordings / "ok.WAV", 16000, 1, 2);

  const std::string outside = (core.home.path() / "outside.wav").string();
  struct Case {
    std::string file;
    std::string language;
    std::string error;  // empty: succeeds
  } cases[] = {
      {(recordings / "empty.wav").string(), "en", "not a WAV file: empty.wav is empty"},
      {(recordings / "short.wav").string(), "en", "WAV file has no format chunk"},
      {(recordings / "meeting.mp3").string(), "en", "local-stt:wav-only"},
      {(recordings / "noext").string(), "en", "local-stt:wav-only"},
      {(recordings / "missing.wav").string(), "en", "cannot open " + (recordings / "missing.wav").string() + ": No such file or directory"},
      {outside, "en", "refused: " + outside + " is not inside the recordings folder"},
      {(recordings / ".." / "outside.wav").string(), "en", "refused: " + (recordings / ".." / "outside.wav").string() + " is not inside the recordings folder"},
      {(recordings / "link.wav").string(), "en", "refused: " + (recordings / "link.wav").string() + " is not inside the recordings folder"},
      {(recordings / "ok.WAV").string(), std::string("e\0n", 3), "unsupported language: e\\x00n"},
      {(recordings / "ok.WAV").string(), "zz", "unsupported language: zz"},
      {(recordings / "ok.WAV").string(), "../../x", ""},  // not a code: detected automatically
      {"ok.WAV", "es-ES", ""},                             // relative to the recordings folder
  };
  for (const auto& c : cases) {
    auto r = transcribe(c.file, c.language);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.file << ": " << to_json_text(r.value);
    } else {
      EXPECT_EQ(r.status, 400) << c.file;
      EXPECT_EQ(r.value, Json(c.error)) << c.file;
    }
    EXPECT_TRUE(temp_is_empty()) << c.file;
  }
  EXPECT_EQ(core.invoke("transcribe_audio_local", Json{{"language", "en"}}).status, 400);
}

TEST_F(LocalSttCommands, PcmWindowsComeBackAsSegments) {
  install_tiny_base();
  std::string second(32001, '\0');
  for (std::size_t i = 0; i + 1 < second.size(); i += 2) {
    auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220.0 * (i / 2) / 16000.0));
    second[i] = char(v & 0xff);
    second[i + 1] = char((static_cast<std::uint16_t>(v) >> 8) & 0xff);
  }
  for (auto headers : std::vector<std::map<std::string, std::string>>{
           {{"x-language", "en-GB"}}, {{"x-language", std::string("e\xc8n")}}, {}}) {
    auto r = pcm(second, headers);
    ASSERT_EQ(r.status, 200) << r.body;
    auto segments = parse_json(r.body);
    ASSERT_TRUE(segments.is_array());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["start"], Json(0.0));
    EXPECT_EQ(segments[0].size(), 3u);
  }
  struct Case {
    std::string body;
    std::string type;
    std::map<std::string, std::string> headers;
    std::string error;
  } errors[] = {
      {"", "application/octet-stream", {}, "Input sample buffer was empty."},
      {"{}", "application/json", {}, "expected a raw PCM body"},
      {second, "application/octet-stream", {{"x-language", "zz"}}, "unsupported language: zz"},
  };
  for (const auto& c : errors) {
    auto r = pcm(c.body, c.headers, c.type);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse_json(r.body), Json(c.error));
  }
  // Two windows at once are decoded one after the other; both replies arrive.
  auto a = std::async(std::launch::async, [&] { return pcm(second).status; });
  auto b = std::async(std::launch::async, [&] { return pcm(second).status; });
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
}

TEST_F(LocalSttCommands, StartupSweepsRemoveLeftoversOfACrash) {
  const auto stale = temp / "parlova-stt-0b6f1d0e-5a55-4c1e-9a67-3d1d2c7d9f00";
  fs::create_directories(stale);
  testing::write_file(stale / "chunk-000.wav", "x");
  fs::create_directories(temp / "unrelated");
  // Kept: a link with our prefix points elsewhere, and what it points to is not ours.
  fs::create_directories(temp / "elsewhere");
  testing::write_file(temp / "elsewhere" / "keep.txt", "x");
  fs::create_directory_symlink(temp / "elsewhere", temp / "parlova-stt-link");
  // The same sweep serves the cloud's working folders and uploads cut short.
  fs::create_directories(temp / "parlova-cloud-1" / "part");
  testing::write_file(temp / "parlova-body-AbC123.wav", "half an upload");
  sweep_cloud_leftovers();
  remove_leftovers(temp, kSpooledBodyPrefix);
  EXPECT_FALSE(fs::exists(temp / "parlova-cloud-1"));
  EXPECT_FALSE(fs::exists(temp / "parlova-body-AbC123.wav"));
  const auto models = stt_models_dir();
  testing::write_file(models / "ggml-base.part", "half");
  testing::write_file(models / "ggml-large-v3-turbo-q5_0.bin", "kept");
  sweep_local_stt_leftovers();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(temp / "unrelated"));
  EXPECT_TRUE(fs::is_symlink(temp / "parlova-stt-link"));
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "keep.txt"));
  EXPECT_FALSE(fs::exists(models / "ggml-base.part"));
  EXPECT_TRUE(fs::exists(models / "ggml-large-v3-turbo-q5_0.bin"));
}

}  // namespace
}  // namespace parlova
