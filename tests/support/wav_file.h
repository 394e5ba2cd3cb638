/*
 * Builds small PCM WAV files in memory and writes them to disk for the tests. Sample values become
 * bytes first, then a 44-byte header goes in front of them, and the finished string is written in
 * one go. The tone writer runs these steps in turn, and no state is kept between calls.
 */
#pragma once
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlova::testing {

// Bytes of a WAV file: a canonical header and the given sample bytes (little-endian).
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, const std::string& data,
                             std::uint16_t format_tag = 1) {
  auto put16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xff), s += char(v >> 8); };
  auto put32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
  };
  // Bytes in one frame, with each sample rounded up to whole bytes: 2 channels of 16 bits give 4.
  const std::uint16_t block = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // data.
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, format_tag);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * block);
  put16(out, block);
  put16(out, bits);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

inline std::string pcm16_data(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  // Low byte first, whatever the host's byte order: -2 is written as fe ff.
  for (auto v : samples) out += char(v & 0xff), out += char((static_cast<std::uint16_t>(v) >> 8) & 0xff);
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit WAV of a tone that comes and goes, `seconds` long, the same in every channel.
inline void write_tone_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::int16_t> samples;
  samples.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A four-second cycle: 2.5 s with a peak of 8000, then 1.5 s at a twentieth of that, 400.
    const double on = std::fmod(t, 4.0) < 2.5 ? 1.0 : 0.05;
    const auto v = static_cast<std::int16_t>(8000.0 * on * std::sin(2 * M_PI * 220.0 * t));
    // Channels are interleaved, so each frame repeats its value once per channel.
    for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(v);
  }
  write_file(path, wav_bytes(rate, channels, 16, pcm16_data(samples)));
}

}  // namespace parlova::testing
