/*
 * Decodes WAV files into float samples and turns a recording into numbered mono 16 kHz chunk
 * files. The WavReader constructor walks the RIFF chunks and leaves the stream at the first sample
 * byte; read() then decodes from a 1 MiB buffer that refill() tops up. split_wav_for_transcription
 * pulls blocks from the reader, averages the channels of each frame, pushes the result through
 * Resampler, and cuts the 16-bit samples that come out into files. read_chunk_samples takes such a
 * file back to floats for the recogniser.
 */
#include "local_stt/audio_prep.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace parlova {
namespace {

constexpr std::uint32_t kOutputRate = 16000;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Built byte by byte, so the result doesn't depend on the host's byte order: 0x80 0x3E gives
// 0x3E80, which is 16000.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string os_error(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// The box resampler: each input frame covers [k, k+1) and each output sample [j*step, (j+1)*step)
// in input frames; an output sample is the area-weighted mean of what falls into it.
struct Resampler {
  explicit Resampler(double step) : step(step), boundary(step) {}
  double step;
  // Where the output sample being filled ends, counted in input frames from the start of the
  // recording.
  double boundary;
  double sum = 0.0, weight = 0.0;
  std::uint64_t frame = 0;

  // Splits one input frame over the output samples it touches. At 48 kHz the step is 3, so frames
  // 0, 1 and 2 give one mean. At 44.1 kHz it is 2.75625: the first output takes frames 0 and 1
  // whole and 0.75625 of frame 2, whose remaining 0.24375 opens the next. At 8 kHz the step is 0.5
  // and the loop emits each frame twice.
  template <class Emit>
  void push(double v, Emit&& emit) {
    const double k = static_cast<double>(frame++);
    double w = k, u = k + 1.0;
    if (!(u - 1e-12 > w)) return;
    for (;;) {
      const double y = std::isnan(u) ? boundary : std::min(u, boundary);
      sum += (y - w) * v;
      weight += (y - w);
      // The boundary is a running sum of steps and gathers rounding error; the slack closes an
      // output sample whose end falls a hair beyond the frame's edge.
      if (y >= boundary - 1e-9) {
        emit(sum / weight);
        sum = 0.0;
        weight = 0.0;
        boundary += step;
      }
      if (u - 1e-12 > y) {
        w = y;
      } else {
        break;
      }
    }
  }

  template <class Emit>
  void flush(Emit&& emit) {
    // The input rarely ends on an output boundary, so the last sample is the mean of what is
    // there: four frames at 48 kHz give one full sample and one made of the fourth frame alone.
    // After an exact fit the weight is 0, and the test prevents a division by zero.
    if (weight > 1e-9) emit(sum / weight);
    sum = 0.0;
    weight = 0.0;
  }
};

// Full scale maps to 32767 on both sides, so -1.0 becomes -32767; 0.5 gives 16383.5 and rounds to
// 16384. Louder input is clipped, not wrapped.
std::int16_t to_pcm16(double v) {
  v = std::clamp(v, -1.0, 1.0) * 32767.0;
  double r = std::round(v);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

}  // namespace

WavReader::WavReader(const std::filesystem::path& path) : in_(path, std::ios::binary), buffer_(1 << 20) {
  if (!in_) throw WavError(os_error("cannot open", path, errno));
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) throw WavError("cannot read " + path.string() + ": " + ec.message());
  if (file_size == 0) throw WavError("not a WAV file: " + path.filename().string() + " is empty");

  unsigned char riff[12];
  if (!in_.read(reinterpret_cast<char*>(riff), 12)) throw WavError("not a WAV file: " + path.filename().string() + " is too short");
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    throw WavError("not a WAV file: " + path.filename().string() + " has no RIFF/WAVE header");

  // Kept in step with the stream by hand, because seeking past the end of a file need not fail;
  // comparing this count with the file size is what catches a chunk that claims too much.
  std::uint64_t offset = 12;
  bool have_fmt = false;
  std::uint16_t tag = 0, block_align = 0;
  for (;;) {
    unsigned char head[8];
    if (!in_.read(reinterpret_cast<char*>(head), 8)) {
      throw WavError(have_fmt ? "WAV file has no data chunk" : "WAV file has no format chunk");
    }
    offset += 8;
    const std::uint32_t size = u32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 15, hence the minimum of 16; the upper limit keeps
      // a damaged size from asking for a huge allocation.
      if (size < 16 || size > 1024) throw WavError("WAV format chunk has a bad size (" + std::to_string(size) + ")");
      std::vector<unsigned char> fmt(size);
      if (!in_.read(reinterpret_cast<char*>(fmt.data()), size)) throw WavError("WAV format chunk is cut short");
      tag = u16(&fmt[0]);
      header_.channels = u16(&fmt[2]);
      header_.sample_rate = u32(&fmt[4]);
      block_align = u16(&fmt[12]);
      header_.bits_per_sample = u16(&fmt[14]);
      if (tag == kFormatExtensible) {
        if (size < 40) throw WavError("WAV extensible format chunk is too short");
        tag = u16(&fmt[24]);  // the first two bytes of the sub-format GUID hold the format
      }
      if (tag == kFormatPcm) {
        header_.format = WavSampleFormat::Int;
      } else if (tag == kFormatFloat) {
        header_.format = WavSampleFormat::Float;
      } else {
        throw WavError("unsupported WAV encoding (format tag " + std::to_string(tag) + "); only PCM and float WAV files can be read");
      }
      have_fmt = true;
      offset += size;
      // RIFF pads chunks to an even length without counting the pad byte, so a 17-byte chunk takes
      // up 18 bytes.
      if (size & 1) {
        in_.seekg(1, std::ios::cur);
        ++offset;
      }
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) throw WavError("WAV file has its data before its format chunk");
      const std::uint64_t available = file_size > offset ? file_size - offset : 0;
      // A streaming writer's 0xFFFFFFFF, or a header that promises more than was written:
      // the data runs to the end of the file.
      header_.data_bytes = size > available ? available : size;
      break;
    } else {
      // Added in 64 bits: a size of 0xFFFFFFFF plus its pad byte would wrap to 0 in 32 bits, and
      // the loop would take the chunk's content for the next header.
      const std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1);
      in_.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
      offset += skip;
      if (!in_ || offset > file_size) throw WavError(have_fmt ? "WAV file has no data chunk" : "WAV file has no format chunk");
    }
  }
  // Zero channels count as one, which keeps the modulo and division below defined.
  const std::uint16_t channels = header_.channels == 0 ? 1 : header_.channels;
  std::uint16_t container = static_cast<std::uint16_t>((header_.bits_per_sample + 7) / 8);
  // The bit depth gives only the smallest container. 24-bit stereo with a block size of 8 really
  // uses 4 bytes a sample, not 3, so the block size wins when it divides evenly among the channels
  // and leaves room for the bits.
  if (block_align >= channels && block_align % channels == 0 && block_align / channels >= container) container = block_align / channels;
  // A width of 0 would break the divisions here and in read(), and more than 8 bytes would not fit
  // the 64-bit integer used for decoding.
  if (container == 0 || container > 8) throw WavError("WAV file has " + std::to_string(header_.bits_per_sample) + "-bit samples");
  header_.bytes_per_sample = container;
  // Rounded down to whole samples, so 7 bytes of 16-bit data leave 6. refill() and read() rely on
  // this: what is buffered plus what is left always makes whole samples.
  left_ = header_.data_bytes - header_.data_bytes % container;
}

// Moves the undecoded tail to the front and fills the rest of the buffer from the file. read()
// calls it only when less than one sample is buffered, so the move is a few bytes at most. left_
// counts the bytes still to be read from the file, not those in the buffer.
bool WavReader::refill() {
  if (left_ == 0) return false;
  const std::size_t keep = end_ - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - keep, left_));
  in_.read(buffer_.data() + keep, static_cast<std::streamsize>(want));
  const auto got = static_cast<std::size_t>(in_.gcount());
  // The constructor has already limited the length to the file's size, so a short read means that
  // the file shrank since then or the read failed.
  if (got != want) throw WavError("WAV data is cut short: the file ended in the middle of its samples");
  left_ -= got;
  pos_ = 0;
  end_ = keep + got;
  return true;
}

std::optional<float> WavReader::next() {
  float v;
  if (read(&v, 1) == 0) return std::nullopt;
  return v;
}

// Decodes only what the buffer holds after at most one refill, so a call may return fewer than max
// samples with more to come; for a max above 0, only a result of 0 means the end. With 3-byte
// samples a full buffer gives 349525 samples and leaves one byte for refill() to carry over.
std::size_t WavReader::read(float* out, std::size_t max) {
  const std::size_t n = header_.bytes_per_sample;
  if (end_ - pos_ < n && !refill()) return 0;
  const std::size_t count = std::min(max, (end_ - pos_) / n);
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
  pos_ += count * n;
  const unsigned bits = header_.bits_per_sample;
  if (header_.format == WavSampleFormat::Float) {
    // Widths other than 32 are refused before samples are read.
    for (std::size_t i = 0; i < count; ++i, p += n) {
      if (n == 4) {
        std::uint32_t raw = u32(p);
        std::memcpy(&out[i], &raw, 4);
      } else {
        out[i] = 0.0f;
      }
    }
  } else if (bits <= 8) {
    // WAV stores samples of up to 8 bits unsigned with silence at 128: 0 becomes -1.0, 128 becomes
    // 0.0 and 255 about 0.992.
    for (std::size_t i = 0; i < count; ++i, p += n) out[i] = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
  } else if (n == 2 && bits == 16 && std::endian::native == std::endian::little) {
    // The common case, kept simple enough for the compiler to vectorise.
    for (std::size_t i = 0; i < count; ++i) {
      std::int16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
  } else {
    // Little-endian integer in the top bits of its container, sign-extended.
    const unsigned container_bits = static_cast<unsigned>(8 * n);
    const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    for (std::size_t i = 0; i < count; ++i, p += n) {
      std::int64_t v = 0;
      for (std::size_t b = 0; b < n; ++b) v |= static_cast<std::int64_t>(p[b]) << (8 * b);
      // Moves the sample's sign bit up to bit 63 and back down, which copies it into the upper
      // bits: the 24-bit value 0x800000 becomes -8388608, and dividing by 2^23 gives -1.0.
      v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << (64 - container_bits)) >> (64 - container_bits);
      // With 24 valid bits in a 4-byte container, the low 8 bits are padding and are shifted out
      // so that the scale fits.
      if (bits < container_bits && bits > 0) v >>= (container_bits - bits);
      out[i] = static_cast<float>(static_cast<double>(v) / scale);
    }
  }
  return count;
}

// Beyond index 999 the names grow a digit and no longer sort in recording order; use the order of
// the returned list instead.
std::string chunk_file_name(std::size_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "chunk-%03zu.wav", index);
  return buf;
}

std::string write_pcm16_wav(const std::int16_t* samples, std::size_t count) {
  const std::uint32_t data = static_cast<std::uint32_t>(count * 2);
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header minus 8, plus the samples.
  put32(out, data + 36);
  out += "WAVEfmt ";
  put32(out, 16);
  // The format tag for PCM, then one channel.
  put16(out, 1);
  put16(out, 1);
  put32(out, kOutputRate);
  // Bytes per second, 32000, followed by 2 bytes per frame and 16 bits per sample.
  put32(out, kOutputRate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data);
  const std::size_t head = out.size();
  out.resize(head + 2 * count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + head, samples, 2 * count);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      out[head + 2 * i] = static_cast<char>(v & 0xff);
      out[head + 2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
  return out;
}

std::vector<ChunkFile> split_wav_for_transcription(const std::filesystem::path& input, const std::filesystem::path& out_dir,
                                                   std::uint32_t chunk_seconds) {
  // A length of 0 would make the loops that write full chunks run forever, since any buffer holds
  // at least 0 samples.
  if (chunk_seconds < 1) throw std::invalid_argument("chunk length must be at least 1 second");
  WavReader reader(input);
  const WavHeader& h = reader.header();
  if (h.sample_rate == 0) throw WavError("invalid WAV sample rate");
  const std::size_t channels = h.channels == 0 ? 1 : h.channels;

  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + out_dir.string() + ": " + ec.message());

  // The reader can walk more layouts than are accepted here, such as 12-bit integers or 64-bit
  // floats; those are refused before the first chunk is written.
  const bool accepted = h.format == WavSampleFormat::Int
                            ? (h.bits_per_sample == 8 || h.bits_per_sample == 16 || h.bits_per_sample == 24 || h.bits_per_sample == 32)
                            : h.bits_per_sample == 32;
  if (!accepted) {
    throw WavError(std::string("unsupported WAV format: ") + (h.format == WavSampleFormat::Int ? "Int" : "Float") + " " +
                   std::to_string(h.bits_per_sample) + "-bit");
  }

  const std::size_t chunk_samples = static_cast<std::size_t>(chunk_seconds) * kOutputRate;
  std::vector<std::int16_t> buffer;
  // Reserves a minute at most, 960000 samples plus a few spare, so that a very long chunk setting
  // doesn't claim its memory up front.
  buffer.reserve(std::min<std::size_t>(chunk_samples, 60 * kOutputRate) + 16);
  std::vector<ChunkFile> chunks;
  std::uint64_t written = 0;

  // Writes the first count samples of the buffer and removes them, so what remains opens the next
  // chunk. The start time comes from the samples written before this chunk: with 600-second chunks
  // the second starts at 9600000 / 16000 = 600.
  auto write_chunk = [&](std::size_t count) {
    const auto path = out_dir / chunk_file_name(chunks.size());
    const std::string bytes = write_pcm16_wav(buffer.data(), count);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(os_error("cannot write", path, errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may only reach the disk here and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) throw std::runtime_error(os_error("cannot write", path, errno));
    chunks.push_back({path, static_cast<double>(written) / kOutputRate, static_cast<double>(count) / kOutputRate});
    written += count;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  };

  Resampler resampler(static_cast<double>(h.sample_rate) / kOutputRate);
  auto emit = [&](double v) { buffer.push_back(to_pcm16(v)); };
  // Samples are decoded in blocks; a frame may straddle two blocks.
  std::vector<float> block(channels * 4096);
  // Holds the samples of a frame whose rest is in the next block. With 16-bit three-channel input,
  // blocks ask for 12288 samples; the 43rd read gets only the 8192 left in the reader's buffer,
  // which is 2730 frames and 2 samples over.
  std::vector<float> frame;
  frame.reserve(channels);
  while (std::size_t got = reader.read(block.data(), block.size())) {
    std::size_t i = 0;
    if (frame.empty()) {
      // Whole frames straight from the block.
      for (; i + channels <= got; i += channels) {
        float mixed = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) mixed += block[i + c];
        mixed /= static_cast<float>(channels);
        resampler.push(static_cast<double>(mixed), emit);
      }
    }
    // Takes the samples left over from the fast path, or the whole block when the previous one
    // ended inside a frame. A frame still incomplete at the end of the data is dropped.
    for (; i < got; ++i) {
      frame.push_back(block[i]);
      if (frame.size() < channels) continue;
      float mixed = 0.0f;
      for (float s : frame) mixed += s;
      mixed /= static_cast<float>(channels);
      frame.clear();
      resampler.push(static_cast<double>(mixed), emit);
    }
    while (buffer.size() >= chunk_samples) write_chunk(chunk_samples);
  }
  // Must come before the last chunk is written, as it may add one more sample.
  resampler.flush(emit);
  while (buffer.size() >= chunk_samples) write_chunk(chunk_samples);
  if (!buffer.empty()) write_chunk(buffer.size());
  return chunks;
}

// The header is read even for a limit of 0, so an unreadable file still throws.
std::vector<float> read_chunk_samples(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  WavReader reader(path);
  const std::size_t max = limit.value_or(std::numeric_limits<std::size_t>::max());
  std::vector<float> out;
  // Only a size hint that assumes 2 bytes a sample; other widths still read correctly.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reader.header().data_bytes / 2, max)));
  std::vector<float> block(65536);
  while (out.size() < max) {
    const std::size_t got = reader.read(block.data(), std::min(block.size(), max - out.size()));
    if (got == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return out;
}

}  // namespace parlova
