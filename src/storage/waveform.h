#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.h"

namespace parlova {

// A WAV file that cannot be read; the text says why.
struct WavError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The format of a WAV file and where its samples are.
struct WavInfo {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
  std::uint16_t bytes_per_sample = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
  // Samples over all channels, from the data chunk's declared size.
  std::uint64_t total_samples() const { return bytes_per_sample ? data_size / bytes_per_sample : 0; }
};

// Reads the header of a WAV file: integer samples of 8, 16, 24 or 32 bits, or 32-bit float.
// Throws WavError.
WavInfo read_wav_info(const std::filesystem::path& path);

// A WAV file's header as written, whatever the format of its samples (read_wav_info decodes
// only some of them).
struct WavHeader {
  std::uint16_t format = 0;  // the format tag; the sub-format's for WAVE_FORMAT_EXTENSIBLE
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_size = 0;  // taken as read_wav_info takes it: never beyond the file's end
};
// Throws WavError when the file has no RIFF/WAVE header, no complete fmt chunk before its
// data, or no data chunk.
WavHeader read_wav_header(const std::filesystem::path& path);

// Lowest and highest channel-averaged sample value per bucket.
struct WaveformPeaks {
  std::vector<float> mins;
  std::vector<float> maxs;
  double duration = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const WaveformPeaks&) const = default;
};

Json to_json(const WaveformPeaks& p);
template <>
struct JsonReader<WaveformPeaks> {
  static WaveformPeaks read(const Json& v);
};

// Peaks of a WAV file in `buckets` buckets (at least 1), reading the file once in blocks;
// memory does not grow with the file. Throws WavError; never returns a partial result.
WaveformPeaks compute_waveform_peaks(const std::filesystem::path& path, std::uint32_t buckets);

// The 96-value preview (each bucket's span, capped at 1) of a .wav file; nothing for other
// formats or when the file cannot be read.
std::optional<std::vector<float>> compute_preview_peaks(const std::filesystem::path& path);

// Size and modification time of a file, which a cache entry must match to be served.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_nanos = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The cache file `<recordings>/.waveforms/<stem>_<buckets>.json`, creating the folders.
// Throws CommandError ("Cannot find home dir" or the system's text).
std::filesystem::path waveform_cache_path(const std::filesystem::path& audio, std::uint32_t buckets);
// A cached result that was computed from a file with this stamp; nothing otherwise.
std::optional<WaveformPeaks> read_cached_peaks(const std::filesystem::path& cache, const FileStamp& source);
// Writes the entry whole (through a temporary file); failures are ignored.
void write_cached_peaks(const std::filesystem::path& cache, const WaveformPeaks& peaks, const FileStamp& source);

}  // namespace parlova
