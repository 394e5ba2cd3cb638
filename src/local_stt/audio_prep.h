#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlova {

// A WAV file that cannot be read; its text says why.
struct WavError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class WavSampleFormat { Int, Float };

struct WavHeader {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::Int;
  std::uint16_t bytes_per_sample = 0;  // container size of one sample
  std::uint64_t data_bytes = 0;        // the samples, as far as the file really holds them
};

// Reads the canonical RIFF/WAVE layout (PCM, IEEE float, or the extensible form of either),
// skipping chunks other than "fmt " and "data". The header says what the samples are; the
// reader only checks that it can walk them.
class WavReader {
 public:
  explicit WavReader(const std::filesystem::path& path);
  const WavHeader& header() const { return header_; }
  // The next sample as a float (integers divided by 2^(bits-1), 8-bit centred first), or
  // nothing at the end of the data. Trailing bytes that make no whole sample are ignored.
  std::optional<float> next();
  // Up to `max` next samples into `out`, decoded as by next(); 0 at the end of the data.
  std::size_t read(float* out, std::size_t max);

 private:
  bool refill();
  std::ifstream in_;
  WavHeader header_;
  std::uint64_t left_ = 0;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// One chunk file written by split_wav_for_transcription.
struct ChunkFile {
  std::filesystem::path path;
  double start = 0.0;     // seconds into the recording
  double duration = 0.0;  // seconds
};

// "chunk-" + index with at least three digits + ".wav".
std::string chunk_file_name(std::size_t index);

// The bytes of a mono 16 kHz 16-bit WAV file with these samples.
std::string write_pcm16_wav(const std::int16_t* samples, std::size_t count);

// Mixes a WAV file down to mono, resamples it to 16 kHz by area averaging and cuts it into
// chunk files of `chunk_seconds` (the last may be shorter) in `out_dir`, which it creates.
// Streams: memory stays at about one chunk whatever the file's length. Throws WavError or
// std::runtime_error; chunk files already written stay for the caller to remove.
std::vector<ChunkFile> split_wav_for_transcription(const std::filesystem::path& input, const std::filesystem::path& out_dir,
                                                   std::uint32_t chunk_seconds);

// A chunk file's samples as floats (each divided by 32768), at most `limit` from the start.
std::vector<float> read_chunk_samples(const std::filesystem::path& path, std::optional<std::size_t> limit = std::nullopt);

}  // namespace parlova
