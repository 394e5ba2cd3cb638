/*
 * Runs a tiny generated whisper model on synthetic tones through run_whisper, and checks the
 * language, thread-count and JSON helpers around it. An EngineSlot is the state that runs share:
 * it keeps one loaded model between calls, counts loads, can be poisoned, and decides who goes
 * next when a live window and a file run both want it. Each decoding test makes its own slot, so
 * load counts start at zero. Timings, segment counts and errors are compared, but never the
 * recognised words.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "local_stt/engine.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

// Shared by the decoding tests and only read; those that need another name or a damaged file write
// their own into a temporary folder.
const std::filesystem::path kTinyModel = PARLOVA_TINY_WHISPER_MODEL;

// One decoding thread: the suites run side by side, and whisper's threads wait for each other.
struct TestSlot : EngineSlot {
  TestSlot() { set_thread_count(1); }
};

// Makes a quiet 220 Hz tone at 16 kHz, so 40 seconds is 640,000 samples. With this model the
// length decides the number of segments: 3 s gives one, 40 s three and 300 s twenty.
std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 16000.0));
  return s;
}

TEST(LocalSttLanguage, NormalizesCodesAndFallsBackToDetection) {
  struct Case {
    // In the case with Unicode spaces the literal is split before "de" because a hex escape takes
    // in all hex digits after it, and d and e are such digits.
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"en-US", "en"}, {"  ES  ", "es"}, {"pt_BR", "pt"}, {"yue", "yue"}, {"\xE3\x80\x80" "de\xC2\xA0", "de"},
      {"auto", std::nullopt}, {"multi", std::nullopt}, {"", std::nullopt}, {"-en", std::nullopt},
      {"english", std::nullopt}, {"../../x", std::nullopt},
  };
  // No value means automatic detection. Otherwise the part before '-' or '_' is kept, trimmed and
  // in lower case; "-en" has nothing there, and "english" is not shortened to "en".
  for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.out) << c.in;
}

TEST(LocalSttLanguage, RefusesCodesWhisperCannotTake) {
  EXPECT_NO_THROW(check_language(std::nullopt));
  EXPECT_NO_THROW(check_language("es"));
  // "zz" is well formed but no language whisper knows, so the shape of a code is not enough. The
  // explicit length keeps the zero byte inside the string; as a C string it would read as just
  // "e".
  for (std::string bad : {std::string("zz"), std::string("e\0n", 3), std::string("../")}) {
    try {
      check_language(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const SttError& e) {
      // rfind with position 0 is a starts-with test; the rest of the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind("unsupported language: ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(check_language(std::string("e\0", 2)), SttError);
}

TEST(LocalSttEngine, ThreadCountIsClampedToTwoToEight) {
  // Counts below one give 4, not the lower bound of 2: they mean the number of cores is unknown,
  // not that it is small.
  for (auto [available, threads] : {std::pair{1, 2}, {2, 2}, {6, 6}, {16, 8}, {0, 4}, {-1, 4}})
    EXPECT_EQ(whisper_thread_count(available), threads) << available;
}

TEST(LocalSttEngine, SegmentJsonHasStartEndTextInOrder) {
  // The text keeps its leading space, and 4.2 is written in short form, not with its binary
  // rounding error.
  EXPECT_EQ(to_json_text(serialize_transcript_segment({1.5, 4.2, " hi"})), R"({"start":1.5,"end":4.2,"text":" hi"})");
}

TEST(WhisperRun, DecodesTheGeneratedModelIntoTimedSegments) {
  TestSlot slot;
  auto segments = run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(40.0), "en", false);
  // The generated model writes one 15-second segment per step: 0-15, 15-30, 30-45.
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_DOUBLE_EQ(segments[i].start, 15.0 * i);
    // The third segment ends at 45 s though the tone stops at 40 s: the model's times are not cut
    // to the length of the audio.
    EXPECT_DOUBLE_EQ(segments[i].end, 15.0 * (i + 1));
    EXPECT_FALSE(segments[i].text.empty());
  }
  // Automatic detection and a live window take the same path.
  EXPECT_EQ(run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(3.0), std::nullopt, true).size(), 1u);
}

TEST(WhisperRun, KeepsTheModelLoadedPerKind) {
  testing::TempHome home;
  const auto copy = home.path() / "other-name.bin";
  std::filesystem::copy_file(kTinyModel, copy);
  TestSlot slot;
  const auto samples = tone(2.0);
  run_whisper(slot, SpeechModelKind::Base, kTinyModel, samples, "en", true);
  run_whisper(slot, SpeechModelKind::Base, copy, samples, "en", true);  // same kind: no reload
  EXPECT_EQ(slot.load_count(), 1u);
  // The slot holds one model at a time and compares kinds, not paths. Large replaces Base (load
  // 2), so going back to Base loads again (load 3).
  run_whisper(slot, SpeechModelKind::Large, copy, samples, "en", true);
  run_whisper(slot, SpeechModelKind::Base, kTinyModel, samples, "en", true);
  EXPECT_EQ(slot.load_count(), 3u);
  // Clearing drops the model, so even the same kind must be loaded afresh.
  slot.clear();
  run_whisper(slot, SpeechModelKind::Base, kTinyModel, samples, "en", true);
  EXPECT_EQ(slot.load_count(), 4u);
}

TEST(WhisperRun, ReportsLoadAndInputFailuresAndRecovers) {
  testing::TempHome home;
  TestSlot slot;
  const auto samples = tone(1.0);
  struct Case {
    std::string name;
    std::string bytes;  // empty: no file at all
    std::string error_start;
  } cases[] = {
      {"missing.bin", "", "could not load the speech model: cannot open"},
      {"junk.bin", "this is not a model at all", "could not load the speech model: not a ggml whisper model file"},
      {"header.bin", std::string("lmgg") + std::string(44, '\0'), "could not load the speech model: the model file's header is damaged"},
  };
  for (const auto& c : cases) {
    const auto path = home.path() / c.name;
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    try {
      run_whisper(slot, SpeechModelKind::Base, path, samples, "en", true);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const SttError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
    }
  }
  // A cut model file passes the header check and is refused by whisper.cpp itself.
  {
    std::ifstream in(kTinyModel, std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(home.path() / "cut.bin", std::ios::binary) << whole.substr(0, whole.size() / 2);
    // Only the exception type is checked here, not the message.
    EXPECT_THROW(run_whisper(slot, SpeechModelKind::Base, home.path() / "cut.bin", samples, "en", true), SttError);
  }
  // Failed loads are not counted. This must come before the calls below, which use a good model.
  EXPECT_EQ(slot.load_count(), 0u);

  try {
    run_whisper(slot, SpeechModelKind::Base, kTinyModel, {}, "en", true);
    ADD_FAILURE() << "empty input accepted";
  } catch (const SttError& e) {
    EXPECT_STREQ(e.what(), "Input sample buffer was empty.");
  }
  // The same slot has now failed five times and must still load and decode.
  EXPECT_EQ(run_whisper(slot, SpeechModelKind::Base, kTinyModel, samples, "en", true).size(), 1u);
}

TEST(WhisperRun, RefusesAPoisonedSlot) {
  TestSlot slot;
  // The object that acquire returns dies with this statement, but the poison stays in the slot and
  // meets the next run.
  slot.acquire(RunPriority::Live)->poison();
  try {
    run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(1.0), "en", true);
    ADD_FAILURE() << "ran on a poisoned slot";
  } catch (const SttError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

// A live window asked for while a long file run decodes is served between two of the
// file's 30-second windows, not after the whole file.
TEST(WhisperRun, LiveWindowsGoBeforeTheRestOfAFileRun) {
  TestSlot slot;
  run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(1.0), "en", true);  // load once
  std::atomic<bool> file_done{false};
  std::atomic<int> live_finished_before_file{0};

  // The 300 seconds make ten windows, so nine gaps in which a live run can go first. If an
  // assertion below returns early, the future's destructor waits for this task, and it is
  // destroyed before the slot and flags the task refers to.
  auto file = std::async(std::launch::async, [&] {
    auto s = run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(300.0), "en", false, RunPriority::Background);
    file_done = true;
    return s.size();
  });
  // Wait until the file run holds the slot.
  for (int i = 0; i < 2000 && !slot.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(slot.busy());
  for (int i = 0; i < 3 && !file_done; ++i) {
    run_whisper(slot, SpeechModelKind::Base, kTinyModel, tone(2.0), "en", true, RunPriority::Live);
    // Checked after the live run returns, so it counts only if the file run was still going by
    // then.
    if (!file_done) ++live_finished_before_file;
  }
  EXPECT_EQ(file.get(), 20u);  // the file's own result is unchanged by the interruptions
  // One is enough: on a fast machine the file may finish before all three live runs have had their
  // turn.
  EXPECT_GE(live_finished_before_file.load(), 1);
}

}  // namespace
}  // namespace parlova
