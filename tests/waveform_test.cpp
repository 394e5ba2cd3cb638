/*
 * Checks how WAV files are reduced to per-bucket minimum and maximum peaks, at three levels. The
 * lowest reads a file straight into peaks, the next turns them into a 96-value preview, and the
 * top one adds path checks, a clamped bucket count and a cache under `.waveforms`. Tests write WAV
 * bytes into a temporary home, call one level and compare the floats exactly, so expected values
 * are chosen to be representable in binary. A slow frame-by-frame reduction serves as the
 * yardstick for larger inputs. The cache tests depend on call order: a first call fills the cache,
 * then the source or the cache file is altered and the call repeated.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "storage/library.h"
#include "support/storage_fixtures.h"
#include "storage/waveform.h"

namespace parlova {
namespace {

using testing::f32le;
using testing::pcm16;
using testing::put_le;
using testing::read_bytes;
using testing::StorageHome;
using testing::TempHome;
using testing::wav_bytes;
using testing::WavSpec;
using testing::write_bytes;

// Widening through a signed 64-bit value keeps the two's complement pattern of negatives when only
// the low `width` bytes are written: -(1 << 21) in 3 bytes is E00000 hex, stored as 00 00 E0.
std::string bytes_of(std::initializer_list<int> values, int width) {
  std::string out;
  for (int v : values) put_le(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), width);
  return out;
}

// `mins` and `maxs` hold one entry per bucket, so both must be `buckets` long; `duration` is in
// seconds, whole frames divided by the sample rate.
struct PeaksCase {
  const char* what;
  std::string file;
  std::uint32_t buckets;
  std::vector<float> mins, maxs;
  double duration;
};

TEST(WaveformPeaks, ComputesChannelAveragedExtremesPerBucket) {
  TempHome home;
  // One step of a 16-bit sample once full scale is mapped to 1.0.
  const float q15 = 0x1p-15f;
  // WAVE_FORMAT_EXTENSIBLE header carrying 16-bit PCM, with an odd-sized chunk before the data.
  std::string extensible = "RIFF";
  // The RIFF size stays 0 although the case expects peaks, so the reader must not depend on it.
  put_le(extensible, 0, 4);
  extensible += "WAVEfmt ";
  // 40 bytes: 16 of basic fields, 2 for the extension's length, and the 22 of the extension
  // itself.
  put_le(extensible, 40, 4);
  put_le(extensible, 0xFFFE, 2);
  put_le(extensible, 1, 2);
  put_le(extensible, 8000, 4);
  put_le(extensible, 16000, 4);
  put_le(extensible, 2, 2);
  put_le(extensible, 16, 2);
  put_le(extensible, 22, 2);
  put_le(extensible, 16, 2);
  put_le(extensible, 4, 4);
  put_le(extensible, 1, 2);  // sub-format: PCM
  extensible += std::string(14, '\0');
  extensible += "odd ";
  // The chunk declares 3 bytes but occupies 4, since RIFF pads odd chunks with a byte the size
  // leaves out. A reader skipping just 3 would look for "data" one byte too early.
  put_le(extensible, 3, 4);
  extensible += std::string("abc") + '\0';
  extensible += "data";
  put_le(extensible, 4, 4);
  extensible += pcm16({8192, -8192});

  // 1000 frames over 400 buckets gives 2 frames each, which covers only 800; frames 800 to 999 all
  // fold into bucket 399.
  std::vector<std::int16_t> fold(1000, 0);
  fold[999] = 16384;  // the very last frame belongs to the last bucket
  std::vector<float> fold_max(400, 0.0f);
  fold_max[399] = 0.5f;

  // Two results follow from the starting values, minimum 1 and maximum -1: a sample of 2.0 raises
  // the maximum but cannot lower the minimum, giving 1.0 and 2.0. Buckets that receive no frame
  // report 0 for both, as in the third bucket of the two-frame file.
  PeaksCase cases[] = {
      {"mono 16-bit pair in one bucket", wav_bytes({}, pcm16({16384, -16384})), 1, {-0.5f}, {0.5f}, 2.0 / 48000},
      {"stereo channels are averaged first", wav_bytes({.channels = 2}, pcm16({32767, -32767, 100, 100})), 1,
       {0.0f}, {100 * q15}, 2.0 / 48000},
      {"no data", wav_bytes({}, ""), 3, {0, 0, 0}, {0, 0, 0}, 0.0},
      {"fewer frames than buckets", wav_bytes({.rate = 2}, pcm16({16384, -16384})), 3, {0.5f, -0.5f, 0},
       {0.5f, -0.5f, 0}, 1.0},
      {"frames past the last boundary fold into the last bucket", wav_bytes({}, pcm16(fold)), 400,
       std::vector<float>(400, 0.0f), fold_max, 1000.0 / 48000},
      {"8-bit samples are unsigned", wav_bytes({.bits = 8}, bytes_of({128, 255, 0}, 1)), 1, {-128 * q15},
       {127 * q15}, 3.0 / 48000},
      {"24-bit", wav_bytes({.bits = 24}, bytes_of({1 << 22, -(1 << 21)}, 3)), 1, {-0.25f}, {0.5f}, 2.0 / 48000},
      {"32-bit integer", wav_bytes({.bits = 32}, bytes_of({1 << 30, -(1 << 29)}, 4)), 1, {-0.25f}, {0.5f},
       2.0 / 48000},
      {"32-bit float, averaged", wav_bytes({.channels = 2, .bits = 32, .format = 3}, f32le({0.5f, 0.25f})), 1,
       {0.375f}, {0.375f}, 1.0 / 48000},
      // Values beyond full scale only move the side they exceed.
      {"float above full scale", wav_bytes({.bits = 32, .format = 3}, f32le({2.0f, 2.0f})), 1, {1.0f}, {2.0f},
       2.0 / 48000},
      {"extensible header, odd chunk", extensible, 1, {-0.25f}, {0.25f}, 2.0 / 8000},
      {"trailing partial frame is dropped", wav_bytes({.channels = 2}, pcm16({16384, 16384, 32767})), 1, {0.5f},
       {0.5f}, 1.0 / 48000},
  };
  for (const auto& c : cases) {
    auto path = home.path() / "case.wav";
    write_bytes(path, c.file);
    auto p = compute_waveform_peaks(path, c.buckets);
    EXPECT_EQ(p.mins, c.mins) << c.what;
    EXPECT_EQ(p.maxs, c.maxs) << c.what;
    EXPECT_DOUBLE_EQ(p.duration, c.duration) << c.what;
  }
}

// The rule written out frame by frame, to hold the block-wise reduction against.
WaveformPeaks reference_peaks(const std::vector<std::int16_t>& samples, unsigned channels, std::uint32_t n) {
  // Integer division drops a trailing partial frame: 300007 samples in stereo make 150003 frames.
  std::size_t frames = samples.size() / channels;
  // At least one frame per bucket, or the division `k / per` below would divide by zero when there
  // are fewer frames than buckets.
  std::size_t per = std::max<std::size_t>(frames / n, 1);
  std::vector<float> mins(n, 1.0f), maxs(n, -1.0f);
  for (std::size_t k = 0; k < frames; ++k) {
    std::int64_t sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += samples[k * channels + c];
    // The sum stays exact in integers, then is divided by the channels and scaled in float. The
    // results are compared bit for bit, so another order of rounding could fail the test for three
    // channels.
    float v = static_cast<float>(sum) / static_cast<float>(channels) * 0x1p-15f;
    // The cap sends the remainder to the last bucket: 300007 mono frames in 7 buckets give 42858
    // each, and the one left over would otherwise index bucket 7.
    std::size_t b = std::min<std::size_t>(k / per, n - 1);
    if (v < mins[b]) mins[b] = v;
    if (v > maxs[b]) maxs[b] = v;
  }
  for (std::uint32_t b = 0; b < n; ++b) {
    // Still inverted means no frame arrived and the starting values 1 and -1 remain.
    if (maxs[b] < mins[b]) mins[b] = maxs[b] = 0;
  }
  // The remaining fields are left 0 because the caller compares only the extremes.
  return {mins, maxs, 0, 0, 0};
}

TEST(WaveformPeaks, MatchesAPlainFrameByFrameReading) {
  TempHome home;
  // A fixed seed makes a failure repeatable; unsigned overflow wraps by definition, and the upper
  // 16 bits are used because the low bits of such a generator repeat quickly.
  std::uint32_t seed = 7;
  // One more than a multiple of both 2 and 3, so the stereo and three-channel files each end in a
  // partial frame.
  std::vector<std::int16_t> samples(300007);
  for (auto& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(seed >> 16);
  }
  samples[123456] = -32768;
  samples[200001] = 32767;
  auto path = home.path() / "noise.wav";
  for (unsigned channels : {1u, 2u, 3u}) {
    write_bytes(path, wav_bytes({.channels = static_cast<std::uint16_t>(channels)}, pcm16(samples)));
    for (std::uint32_t n : {1u, 7u, 100u, 1000u, 8000u}) {
      auto got = compute_waveform_peaks(path, n);
      auto want = reference_peaks(samples, channels, n);
      EXPECT_EQ(got.mins, want.mins) << channels << " channels, " << n << " buckets";
      EXPECT_EQ(got.maxs, want.maxs) << channels << " channels, " << n << " buckets";
    }
  }
}

TEST(WaveformPeaks, UnreadableFilesFailWithoutAPartialResult) {
  TempHome home;
  // Cutting this at 36 bytes keeps the 12-byte RIFF header and the 24-byte fmt chunk, and ends
  // just before the data chunk's header.
  auto good = wav_bytes({}, pcm16({1, 2, 3, 4}));
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"no channels", wav_bytes({.channels = 0}, "")},
      {"64-bit float", wav_bytes({.bits = 64, .format = 3}, std::string(8, '\0'))},
      {"12-bit", wav_bytes({.bits = 12}, "")},
      {"other format tag", wav_bytes({.format = 2}, "")},
      {"no data chunk", good.substr(0, 36)},
      {"not RIFF", "RIFX" + good.substr(4)},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    auto path = home.path() / "bad.wav";
    write_bytes(path, c.file);
    EXPECT_THROW(compute_waveform_peaks(path, 10), WavError) << c.what;
    // The same failure that throws above comes back as an empty result from the preview.
    EXPECT_FALSE(compute_preview_peaks(path)) << c.what;
  }
  EXPECT_THROW(compute_waveform_peaks(home.path() / "missing.wav", 10), WavError);
  // Names that are no regular file fail at once: a FIFO would block a reader for good.
  ASSERT_EQ(::mkfifo((home.path() / "pipe.wav").c_str(), 0600), 0);
  // Both names end in .wav, so the extension alone cannot be what turns them away.
  std::filesystem::create_directories(home.path() / "folder.wav");
  for (const char* name : {"pipe.wav", "folder.wav"}) {
    EXPECT_THROW(compute_waveform_peaks(home.path() / name, 10), WavError) << name;
    EXPECT_FALSE(compute_preview_peaks(home.path() / name)) << name;
  }
}

TEST(WaveformPeaks, DataSizeBeyondTheFileMeansUpToItsEnd) {
  StorageHome h;
  // 4800 frames at 48 kHz last 0.1 s and split into two buckets of 2400, so the peak at frame 10
  // lands in the first and the one at 4700 in the second.
  std::vector<std::int16_t> samples(4800, 0);
  samples[10] = 16384;
  samples[4700] = -16384;
  const std::string data = pcm16(samples);
  struct Case {
    const char* what;
    std::uint32_t declared;
  } cases[] = {{"streaming writer's unknown length", 0xFFFFFFFFu}, {"more than was written", 9600 + 5000}};
  for (const auto& c : cases) {
    auto path = h.recordings() / "stream.wav";
    write_bytes(path, wav_bytes({.riff_size = 0xFFFFFFFFu, .data_size = c.declared}, data));
    // The size reported is what the file holds, not what the header claims; the duration below
    // relies on that.
    EXPECT_EQ(read_wav_info(path).data_size, data.size()) << c.what;
    auto peaks = compute_waveform_peaks(path, 2);
    EXPECT_DOUBLE_EQ(peaks.duration, 0.1) << c.what;
    EXPECT_EQ(peaks.maxs[0], 0.5f) << c.what;
    EXPECT_EQ(peaks.mins[1], -0.5f) << c.what;
    EXPECT_TRUE(compute_preview_peaks(path)) << c.what;
    auto imported = import_audio_file(*h.db, path.string(), std::nullopt);
    EXPECT_DOUBLE_EQ(imported.duration, 0.1) << c.what;
    EXPECT_TRUE(imported.preview_peaks) << c.what;
  }
}

TEST(WaveformPreview, IsTheCappedSpanOfNinetySixBuckets) {
  TempHome home;
  std::vector<std::int16_t> samples;
  // Two frames fall in each bucket, so its span is 1 + i * 100 / 32768: exactly 1 for the first
  // bucket, above 1 for the later ones.
  for (int i = 0; i < 96; ++i) samples.insert(samples.end(), {static_cast<std::int16_t>(i * 100), -32768});
  auto path = home.path() / "Loud.WAV";
  write_bytes(path, wav_bytes({}, pcm16(samples)));
  auto preview = compute_preview_peaks(path);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->size(), 96u);
  EXPECT_EQ((*preview)[0], 1.0f);
  EXPECT_EQ((*preview)[95], 1.0f);  // 1 + 9500/32768 capped at 1
  // The same bytes that gave a preview as `.WAV` give none here, so the name's extension decides,
  // in either letter case.
  auto mp3 = home.path() / "song.mp3";
  write_bytes(mp3, wav_bytes({}, pcm16(samples)));
  EXPECT_FALSE(compute_preview_peaks(mp3));
}

// ---- the command, with its cache ----

TEST(WaveformCommand, ClampsTheBucketCountAndSharesItsCache) {
  StorageHome h;
  auto path = h.recordings() / "take.wav";
  write_bytes(path, wav_bytes({}, pcm16(std::vector<std::int16_t>(20000, 5))));
  // All three requests end up at the lower limit of 100 and therefore share one cache file, named
  // after the clamped count and not the one asked for.
  for (std::uint64_t asked : {0, 50, 100}) EXPECT_EQ(get_waveform_peaks(path.string(), asked).mins.size(), 100u);
  EXPECT_EQ(get_waveform_peaks(path.string(), 8000).mins.size(), 8000u);
  EXPECT_EQ(get_waveform_peaks(path.string(), 20000).mins.size(), 8000u);
  EXPECT_TRUE(std::filesystem::exists(h.recordings() / ".waveforms" / "take_100.json"));
  EXPECT_TRUE(std::filesystem::exists(h.recordings() / ".waveforms" / "take_8000.json"));

  // The cache file is the result in its compact form, plus the stamp of its source.
  auto cached = parse_json(read_bytes(h.recordings() / ".waveforms" / "take_100.json"));
  EXPECT_EQ(read_json<WaveformPeaks>(cached), get_waveform_peaks(path.string(), 100));
  auto text = to_json_text(to_json(get_waveform_peaks(path.string(), 100)));
  EXPECT_EQ(text.rfind(R"({"mins":[)", 0), 0u);
  // The closing brace directly after `channels` shows that the source's stamp stays in the cache
  // file and out of the reply.
  EXPECT_NE(text.find(R"(,"sample_rate":48000,"channels":1})"), std::string::npos);
}

TEST(WaveformCommand, AChangedFileIsNeverServedStalePeaks) {
  StorageHome h;
  auto path = h.recordings() / "take.wav";
  write_bytes(path, wav_bytes({}, pcm16(std::vector<std::int16_t>(200, 16384))));
  EXPECT_EQ(get_waveform_peaks(path.string(), 100).maxs[0], 0.5f);

  // Same size, new samples and a new modification time.
  write_bytes(path, wav_bytes({}, pcm16(std::vector<std::int16_t>(200, 8192))));
  // Setting the modification time explicitly keeps the test independent of the clock's resolution,
  // as two quick writes could otherwise carry the same time. The access time is left alone.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(get_waveform_peaks(path.string(), 100).maxs[0], 0.25f);

  // A different size with the same modification time.
  write_bytes(path, wav_bytes({}, pcm16(std::vector<std::int16_t>(300, 4096))));
  // Restoring the same time leaves the size, 300 samples against 200, as the only sign of the
  // change.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(get_waveform_peaks(path.string(), 100).maxs[0], 0.125f);
}

TEST(WaveformCommand, UnusableCacheFilesAreRecomputedAndRewritten) {
  StorageHome h;
  auto path = h.recordings() / "take.wav";
  write_bytes(path, wav_bytes({}, pcm16(std::vector<std::int16_t>(200, 16384))));
  auto cache = h.recordings() / ".waveforms" / "take_100.json";
  auto fresh = get_waveform_peaks(path.string(), 100);
  auto good = read_bytes(cache);
  auto without_channels = good;
  // The 13 characters are exactly the matched text, so what remains is valid JSON that lacks one
  // field.
  without_channels.replace(without_channels.find(R"(,"channels":1)"), 13, "");
  for (std::string broken : {std::string("not json"), std::string(""), without_channels,
                             good.substr(0, good.size() / 2)}) {
    write_bytes(cache, broken);
    EXPECT_EQ(get_waveform_peaks(path.string(), 100), fresh);
    // The rewritten file matches byte for byte because the source, and so its stamp, has not
    // changed.
    EXPECT_EQ(read_bytes(cache), good);
  }
  // An extra key does not spoil an entry.
  write_bytes(cache, good.substr(0, good.size() - 1) + R"(,"note":"x"})");
  EXPECT_EQ(get_waveform_peaks(path.string(), 100), fresh);
}

TEST(WaveformCommand, ReadsOnlyWavFilesInsideTheRecordingsFolder) {
  StorageHome h;
  auto outside = h.home.path() / "secret.wav";
  write_bytes(outside, wav_bytes({}, pcm16({1, 2})));
  write_bytes(h.recordings() / "song.mp3", "ID3");
  std::filesystem::create_directories(h.recordings());
  // The link's own path lies inside the folder, so it is refused only if the check follows it to
  // its target.
  std::filesystem::create_symlink(outside, h.recordings() / "link.wav");

  // The error repeats the path as the caller gave it, not the resolved one. The mp3 lies inside
  // the folder, so it gets past the location check and fails on its type.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {outside.string(), "file is outside the recordings folder: " + outside.string()},
      {(h.recordings() / ".." / "secret.wav").string(), "file is outside the recordings folder: " +
                                                            (h.recordings() / ".." / "secret.wav").string()},
      {(h.recordings() / "link.wav").string(),
       "file is outside the recordings folder: " + (h.recordings() / "link.wav").string()},
      {"take.wav", "file is outside the recordings folder: take.wav"},
      {h.recordings().string(), "file is outside the recordings folder: " + h.recordings().string()},
      {(h.recordings() / "song.mp3").string(),
       "Unsupported format for peak streaming: mp3. Only WAV files are supported."},
  };
  for (const auto& c : cases) {
    try {
      get_waveform_peaks(c.path, 100);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A refused request must not leave a cache entry behind.
  EXPECT_FALSE(std::filesystem::exists(h.recordings() / ".waveforms" / "song_100.json"));
  EXPECT_THROW(get_waveform_peaks((h.recordings() / "missing.wav").string(), 100), CommandError);
  ASSERT_EQ(::mkfifo((h.recordings() / "pipe.wav").c_str(), 0600), 0);
  // Opening a FIFO that has no writer would hang, so the command has to refuse it before reading.
  EXPECT_THROW(get_waveform_peaks((h.recordings() / "pipe.wav").string(), 100), CommandError);
}

}  // namespace
}  // namespace parlova
