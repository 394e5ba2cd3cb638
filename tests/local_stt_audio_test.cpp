/*
 * Builds small WAV files in memory, runs them through split_wav_for_transcription and checks the
 * 16 kHz mono 16-bit chunk files it leaves, or the error it throws. The fixture gives each test
 * its own input path `in` and output folder `out`. Samples come back through chunk_pcm as raw
 * 16-bit values, or through read_chunk_samples as floats. Tests that loop over several inputs
 * reuse both paths, so they remove `out` before each split to be sure that what they read belongs
 * to the current case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "local_stt/audio_prep.h"
#include "support/temp_home.h"
#include "support/wav_file.h"

namespace parlova {
namespace {

using testing::pcm16_data;
using testing::wav_bytes;
using testing::write_file;

// Skips the 44-byte header and copies the rest as 16-bit samples, so a 48-byte file gives two. The
// subtraction is unsigned: the file must exist and hold at least 44 bytes.
std::vector<std::int16_t> chunk_pcm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

struct LocalSttAudio : ::testing::Test {
  // Must stay the first member: members are initialised in order of declaration, and both paths
  // below are built from it.
  testing::TempHome home;
  std::filesystem::path in = home.path() / "in.wav";
  // Not created here, because the splitter makes it; RefusesFilesItCannotRead relies on that to
  // see how far a refused call got.
  std::filesystem::path out = home.path() / "chunks";
};

TEST_F(LocalSttAudio, CutsIntoChunkFilesOfTheLocalLayout) {
  // 5 s at 48 kHz mono in 2-second chunks: 2 s, 2 s, 1 s.
  std::vector<std::int16_t> samples(48000 * 5, 1000);
  write_file(in, wav_bytes(48000, 1, 16, pcm16_data(samples)));
  auto chunks = split_wav_for_transcription(in, out, 2);
  ASSERT_EQ(chunks.size(), 3u);
  const double starts[] = {0, 2, 4}, durations[] = {2, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].path, out / chunk_file_name(i));
    EXPECT_DOUBLE_EQ(chunks[i].start, starts[i]);
    EXPECT_DOUBLE_EQ(chunks[i].duration, durations[i]);
    // At 16 kHz and two bytes a sample, a 2-second chunk takes 44 + 64000 bytes and the last one
    // 44 + 32000. The durations are whole seconds, so the cast drops nothing.
    EXPECT_EQ(std::filesystem::file_size(chunks[i].path), 44 + 2 * 16000 * static_cast<std::uintmax_t>(durations[i]));
  }
  // The header is the canonical one.
  std::ifstream f(chunks[2].path, std::ios::binary);
  std::string head(44, '\0');
  f.read(head.data(), 44);
  // The header records the data size, so the file compared with needs the same 32000 bytes of data
  // as the 1-second chunk.
  EXPECT_EQ(head, wav_bytes(16000, 1, 16, std::string(32000, '\0')).substr(0, 44));
  // Numbers are padded to three digits but never cut to them, so from chunk 1000 on the names no
  // longer sort as text in time order.
  EXPECT_EQ(chunk_file_name(0), "chunk-000.wav");
  EXPECT_EQ(chunk_file_name(12), "chunk-012.wav");
  EXPECT_EQ(chunk_file_name(1234), "chunk-1234.wav");
}

TEST_F(LocalSttAudio, ResamplesByAreaAverage) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<std::int16_t> input;
    std::vector<std::int16_t> expected;
  } cases[] = {
      // 48 kHz: each output sample is the mean of three inputs (values in 1/32768).
      {"48k", 48000, 1, {3000, 6000, 9000, 300, 300, 300}, {6000, 300}},
      // 8 kHz: each input gives two equal outputs.
      {"8k", 8000, 1, {1000, -2000}, {1000, 1000, -2000, -2000}},
      // Full scale is scaled by 32767 after the division by 32768.
      {"full scale", 16000, 1, {32767, -32768}, {32766, -32767}},
      // Stereo frames are mixed down before resampling.
      {"stereo", 16000, 2, {1000, 3000, -500, -1500}, {2000, -1000}},
      // A last frame that lacks a channel's sample is ignored.
      {"odd frame", 16000, 2, {1000, 3000, 7000}, {2000}},
  };
  for (const auto& c : cases) {
    write_file(in, wav_bytes(c.rate, c.channels, 16, pcm16_data(c.input)));
    std::filesystem::remove_all(out);
    // 600-second chunks are far longer than these inputs, so the whole output lands in the first
    // file.
    auto chunks = split_wav_for_transcription(in, out, 600);
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    auto got = chunk_pcm(chunks[0].path);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1) << c.name << " sample " << i;
  }
}

TEST_F(LocalSttAudio, SplitsAFrameThatStraddlesABoundaryInProportion) {
  // 44.1 kHz: one output sample spans 2.75625 input frames, so the third frame is split.
  std::vector<std::int16_t> input = {0, 0, 16384, 16384, 16384, 16384};
  write_file(in, wav_bytes(44100, 1, 16, pcm16_data(input)));
  auto got = chunk_pcm(split_wav_for_transcription(in, out, 600)[0].path);
  // Six frames make about 2.18 output samples. Only the first is checked, so what becomes of the
  // remainder is left open.
  ASSERT_GE(got.size(), 1u);
  const double first = 0.5 * 0.75625 / 2.75625;  // two silent frames, then 0.75625 of a half-scale one
  // This comes to about 4495, a value that picking the nearest frame (0 or 16384) could not give.
  EXPECT_NEAR(got[0], std::round(first * 32767), 1);
}

// 8-bit WAV samples are unsigned around 128, so 0xC0 is (192 - 128) / 128, one half; the wider
// formats are signed around zero.
TEST_F(LocalSttAudio, ReadsEveryAcceptedSampleFormat) {
  // Half scale positive in each format gives 16383 or 16384 after scaling.
  std::string u8 = {char(0xC0)};
  // Little-endian, with the top byte last: 0x400000 out of 0x800000 is one half. A brace list
  // keeps the zero bytes, where a plain literal would end at the first.
  std::string s24 = {0, 0, 0x40};
  std::string s32 = {0, 0, 0, 0x40};
  float half = 0.5f;
  std::string f32(4, '\0');
  std::memcpy(f32.data(), &half, 4);
  struct Case {
    // Tag 1 is integer PCM and tag 3 is float; the tag alone tells the two 32-bit cases apart.
    std::uint16_t bits, tag;
    std::string data;
  } cases[] = {{8, 1, u8}, {24, 1, s24}, {32, 1, s32}, {32, 3, f32}};
  for (const auto& c : cases) {
    write_file(in, wav_bytes(16000, 1, c.bits, c.data, c.tag));
    std::filesystem::remove_all(out);
    auto got = chunk_pcm(split_wav_for_transcription(in, out, 600)[0].path);
    ASSERT_EQ(got.size(), 1u) << c.bits;
    EXPECT_NEAR(got[0], 16384, 1) << c.bits << "-bit tag " << c.tag;
  }
}

TEST_F(LocalSttAudio, RefusesFilesItCannotRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    // Shows when the refusal comes: header faults are found before the output folder is made, an
    // unsupported sample format only after.
    bool folder_created;
  } cases[] = {
      {"empty", "", "not a WAV file: in.wav is empty", false},
      {"12 bytes", std::string("RIFF\x04\0\0\0WAVE", 12), "WAV file has no format chunk", false},
      {"text", "hello, this is not audio at all", "not a WAV file: in.wav has no RIFF/WAVE header", false},
      {"mp3 tag", wav_bytes(16000, 1, 16, "abcd", 0x55), "unsupported WAV encoding (format tag 85); only PCM and float WAV files can be read", false},
      {"rate 0", wav_bytes(0, 1, 16, "abcd"), "invalid WAV sample rate", false},
      {"64-bit float", wav_bytes(16000, 1, 64, std::string(16, '\0'), 3), "unsupported WAV format: Float 64-bit", true},
      {"12-bit", wav_bytes(16000, 1, 12, std::string(4, '\0')), "unsupported WAV format: Int 12-bit", true},
  };
  for (const auto& c : cases) {
    write_file(in, c.bytes);
    std::filesystem::remove_all(out);
    try {
      split_wav_for_transcription(in, out, 600);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(out), c.folder_created) << c.name;
  }
  // The loop checks the text of any exception; for a missing input only the type is checked.
  EXPECT_THROW(split_wav_for_transcription(home.path() / "missing.wav", out, 600), WavError);
}

TEST_F(LocalSttAudio, DataSizeBeyondTheFileMeansUpToItsEnd) {
  const std::string data = pcm16_data({16384, -32768, 100});
  for (std::uint32_t declared : {0xFFFFFFFFu, 100u}) {
    std::string bytes = wav_bytes(16000, 1, 16, data);
    // Overwrites the data chunk's size field, bytes 40 to 43, lowest byte first. Both declared
    // sizes exceed the 6 bytes really there.
    for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
    write_file(in, bytes);
    auto all = read_chunk_samples(in);
    ASSERT_EQ(all.size(), 3u) << declared;
    EXPECT_FLOAT_EQ(all[1], -1.0f) << declared;
    std::filesystem::remove_all(out);
    // Taken at its word, 0xFFFFFFFF would mean about 134,000 seconds of audio and over 220 chunks.
    EXPECT_EQ(split_wav_for_transcription(in, out, 600).size(), 1u) << declared;
  }
}

TEST_F(LocalSttAudio, AFileWithoutSamplesGivesNoChunks) {
  write_file(in, wav_bytes(48000, 2, 16, ""));
  // The result is an empty list, not one empty chunk, so a caller must check before it takes the
  // first element.
  EXPECT_TRUE(split_wav_for_transcription(in, out, 600).empty());
}

TEST_F(LocalSttAudio, ReadsChunkSamplesBackWithALimit) {
  write_file(in, wav_bytes(16000, 1, 16, pcm16_data({16384, -32768, 100})));
  auto all = read_chunk_samples(in);
  ASSERT_EQ(all.size(), 3u);
  // Reading divides by 32768, while writing a chunk multiplies by 32767, so a sample that goes
  // through both may move by one step.
  EXPECT_FLOAT_EQ(all[0], 0.5f);
  EXPECT_FLOAT_EQ(all[1], -1.0f);
  // The limit counts samples, not bytes.
  EXPECT_EQ(read_chunk_samples(in, 2).size(), 2u);
}

}  // namespace
}  // namespace parlova
