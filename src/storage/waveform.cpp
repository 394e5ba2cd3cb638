/*
 * Turns WAV recordings into drawable waveforms: one lowest and one highest value per bucket, plus
 * a JSON cache of the results. A file is opened and checked first, then its chunks are walked to
 * find the format and the samples, and formats that cannot be decoded are turned away before any
 * sample is read. The samples are then streamed block by block, each block being cut into runs
 * that lie in a single bucket. The cache functions work apart from this: a caller takes the source
 * file's stamp, and an entry is served only while its stored stamp equals that one.
 */
#include "storage/waveform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "storage/library.h"
#include "errors.h"
#include "storage/records.h"
#include "util/text_util.h"

namespace parlova {

// The sample readers below copy file bytes straight into native integers and floats, which gives
// the right values only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "samples are read in place as little-endian");

namespace {

// Owns one descriptor for its lifetime. Copying is deleted because two owners would close the same
// descriptor twice. A constructor that throws never runs the destructor, so each failure after the
// open closes the descriptor by hand.
class File {
 public:
  // Opened without waiting, so a FIFO or device named *.wav never holds the worker; only a
  // regular file is read.
  explicit File(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    if (fd_ < 0) throw WavError(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      // The close that follows may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd_);
      throw WavError(std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw WavError(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Fills the whole buffer from `offset`, or throws when the file ends first.
  void read_exact(void* buf, std::size_t n, std::uint64_t offset) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop moves the pointer, the count and the
      // offset on together until nothing is left. It leaves the descriptor's own file position
      // alone.
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw WavError(std::strerror(errno));
      }
      // Zero means the end of the file while bytes are still wanted; without this check the loop
      // would never finish.
      if (got == 0) throw WavError("unexpected end of file");
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
  }

 private:
  int fd_;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int after moving up 24 bits.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The header as written, whatever the format of its samples; `data_offset` gets where they start.
WavHeader walk_header(const File& f, std::uint64_t& data_offset) {
  // Twelve bytes: the RIFF tag, a 32-bit length and the WAVE tag. The length is not consulted; the
  // chunk checks use the real file size instead.
  unsigned char riff[12];
  f.read_exact(riff, 12, 0);
  if (std::memcmp(riff, "RIFF", 4) != 0) throw WavError("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) throw WavError("no WAVE tag found");

  WavHeader h;
  bool have_fmt = false;
  std::uint64_t file_size = 0;
  if (struct stat st {}; ::fstat(f.fd(), &st) == 0) file_size = static_cast<std::uint64_t>(st.st_size);
  // Positions are 64-bit: a chunk may claim up to 4 GiB, which a 32-bit sum would wrap back
  // onto the chunk's own inside.
  std::uint64_t pos = 12;
  // Leaves by returning at the first data chunk or by throwing. Every pass moves pos on by at
  // least the 8 header bytes, so even zero-sized chunks cannot hold it here.
  for (;;) {
    unsigned char head[8];
    try {
      f.read_exact(head, 8, pos);
    } catch (const WavError&) {
      // Running out of file while looking for the next chunk header is how a missing chunk shows
      // itself; have_fmt tells which one was still awaited.
      throw WavError(have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    const std::uint32_t size = u32(head + 4);
    pos += 8;
    // Guarded because the subtraction is unsigned: a pos beyond the end would otherwise wrap to a
    // huge remainder.
    const std::uint64_t available = file_size > pos ? file_size - pos : 0;
    const bool data = std::memcmp(head, "data", 4) == 0;
    // Only the samples may run to the end of the file unannounced (a streaming writer's
    // header); any other chunk that claims more than the file holds is no header to trust.
    if (!data && size > available) throw WavError("a chunk claims more bytes than the file holds");
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) throw WavError("fmt chunk is too short");
      // At most 40 bytes are kept, enough for the extensible layout. A longer chunk is still
      // stepped over whole, because pos advances by its declared size.
      unsigned char fmt[40] = {};
      f.read_exact(fmt, std::min<std::uint32_t>(size, 40), pos);
      h.format = u16(fmt);
      if (h.format == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the real format is the first field of the sub-format GUID.
        if (size < 40) throw WavError("extensible fmt chunk is too short");
        // The GUID starts at byte 24: 16 basic bytes, 2 for the extension size, 2 for the valid
        // bits and 4 for the channel mask.
        h.format = u16(fmt + 24);
      }
      h.channels = u16(fmt + 2);
      h.sample_rate = u32(fmt + 4);
      h.byte_rate = u32(fmt + 8);
      h.block_align = u16(fmt + 12);
      h.bits_per_sample = u16(fmt + 14);
      have_fmt = true;
    } else if (data) {
      if (!have_fmt) throw WavError("data chunk comes before the fmt chunk");
      data_offset = pos;
      h.data_size = size;
      // Streaming writers that never come back to the header leave 0xFFFFFFFF there, and a
      // header may promise more than was written: the data then runs to the end of the file.
      if (size == 0xFFFFFFFFu || size > available) h.data_size = available;
      // For example, a declared size of 1000 with 600 bytes left gives a data_size of 600. Chunks
      // after the samples are not looked at.
      return h;
    }
    // A chunk of 5 bytes whose content starts at 20 puts the next header at 26, not 25.
    pos += std::uint64_t{size} + (size & 1u);  // chunks are padded to an even length
  }
}

// Narrows the raw header to what the reducers can decode. Once it returns, channels is at least 1
// and bytes_per_sample is 1 to 4, and the peak computation relies on both without checking again.
WavInfo parse_header(const File& f) {
  WavInfo info;
  const WavHeader h = walk_header(f, info.data_offset);
  info.channels = h.channels;
  info.sample_rate = h.sample_rate;
  info.bits_per_sample = h.bits_per_sample;
  info.data_size = h.data_size;
  // The channel count is a divisor later on, both for counting frames and for averaging.
  if (info.channels == 0) throw WavError("the file has no channels");
  if (h.format == 1) {
    if (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 24 &&
        info.bits_per_sample != 32) {
      throw WavError("unsupported bits per sample: " + std::to_string(info.bits_per_sample));
    }
  } else if (h.format == 3) {
    if (info.bits_per_sample != 32) {
      throw WavError("unsupported float width: " + std::to_string(info.bits_per_sample) + " bits");
    }
    info.is_float = true;
  } else {
    throw WavError("unsupported format tag: " + std::to_string(h.format));
  }
  info.bytes_per_sample = static_cast<std::uint16_t>(info.bits_per_sample / 8);
  // The reducers step from frame to frame by channels times sample width, so a file with any other
  // spacing would be read out of step. Stereo 16-bit must say 4.
  if (h.block_align != info.channels * info.bytes_per_sample) {
    throw WavError("block align " + std::to_string(h.block_align) + " does not match the sample format");
  }
  return info;
}

}  // namespace

WavHeader read_wav_header(const std::filesystem::path& path) {
  File f(path);
  std::uint64_t data_offset = 0;
  return walk_header(f, data_offset);
}

namespace {

// Per-bucket state: integers are reduced as raw channel sums, which map to the peak values
// monotonically, so the float conversion runs once per bucket instead of once per frame.
struct IntBuckets {
  // Starting with lo at the maximum and hi at the minimum leaves lo above hi until a frame
  // arrives, which marks an empty bucket. 64 bits hold the largest sum: 65535 channels of 32-bit
  // samples stay below 2^48.
  std::vector<std::int64_t> lo, hi;
  explicit IntBuckets(std::uint32_t n)
      : lo(n, std::numeric_limits<std::int64_t>::max()), hi(n, std::numeric_limits<std::int64_t>::min()) {}
};

// One little-endian sample as a signed integer in its own width's range; scaling to floats comes
// later, once per bucket. Wider samples go through memcpy or shifts because p need not be aligned.
template <int Bytes>
inline std::int32_t decode(const unsigned char* p) {
  if constexpr (Bytes == 1) {
    return static_cast<std::int32_t>(p[0]) - 128;  // 8-bit WAV samples are unsigned
  } else if constexpr (Bytes == 2) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bytes == 3) {
    // The three bytes go into the top of the word so that the shift back down copies the sign: FF
    // FF FF becomes 0xFFFFFF00, which is -256, and then -1.
    std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                               static_cast<std::uint32_t>(p[1]) << 16 |
                                               static_cast<std::uint32_t>(p[2]) << 24);
    return v >> 8;
  } else {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Minimum and maximum of `n` (at least 1) 16-bit samples; recordings are all this format,
// so it is the one reduction worth doing eight samples at a time.
void min_max_16(const unsigned char* p, std::size_t n, std::int16_t& lo, std::int16_t& hi) {
  std::size_t i = 0;
  lo = INT16_MAX;
  hi = INT16_MIN;
#if defined(__SSE2__)
  // Four independent pairs of registers take 32 samples per pass, so one minimum need not wait for
  // the one before it. The loads are the unaligned kind, as runs can begin anywhere in the buffer.
  if (n >= 32) {
    __m128i l0 = _mm_set1_epi16(INT16_MAX), l1 = l0, l2 = l0, l3 = l0;
    __m128i h0 = _mm_set1_epi16(INT16_MIN), h1 = h0, h2 = h0, h3 = h0;
    for (; i + 32 <= n; i += 32) {
      const auto* q = reinterpret_cast<const __m128i*>(p + i * 2);
      __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
      __m128i c = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
      l0 = _mm_min_epi16(l0, a), h0 = _mm_max_epi16(h0, a);
      l1 = _mm_min_epi16(l1, b), h1 = _mm_max_epi16(h1, b);
      l2 = _mm_min_epi16(l2, c), h2 = _mm_max_epi16(h2, c);
      l3 = _mm_min_epi16(l3, d), h3 = _mm_max_epi16(h3, d);
    }
    alignas(16) std::int16_t ls[8], hs[8];
    // The four registers fold into one, and the loop below then folds its eight lanes into a
    // single value.
    _mm_store_si128(reinterpret_cast<__m128i*>(ls), _mm_min_epi16(_mm_min_epi16(l0, l1), _mm_min_epi16(l2, l3)));
    _mm_store_si128(reinterpret_cast<__m128i*>(hs), _mm_max_epi16(_mm_max_epi16(h0, h1), _mm_max_epi16(h2, h3)));
    for (int k = 0; k < 8; ++k) {
      lo = ls[k] < lo ? ls[k] : lo;
      hi = hs[k] > hi ? hs[k] : hi;
    }
  }
#endif
  // Takes what the vector loop left, such as the last 4 of 100 samples, or everything when the run
  // is short or SSE2 is absent.
  for (; i < n; ++i) {
    std::int16_t v;
    std::memcpy(&v, p + i * 2, 2);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
}

// Frames [0, frames) of `p` all fall into bucket `b`.
template <int Bytes>
void reduce_int_run(const unsigned char* p, std::size_t frames, unsigned channels, IntBuckets& st, std::size_t b) {
  // A bucket can span several blocks, so each run continues from the extremes stored by earlier
  // ones.
  std::int64_t lo = st.lo[b], hi = st.hi[b];
  if constexpr (Bytes == 2) {
    if (channels == 1 && frames > 0) {
      std::int16_t l, h;
      min_max_16(p, frames, l, h);
      st.lo[b] = std::min<std::int64_t>(lo, l);
      st.hi[b] = std::max<std::int64_t>(hi, h);
      return;
    }
  }
  // With one channel the sum is the sample itself, so 32-bit locals suffice and are merged into
  // the 64-bit state once per run.
  if (channels == 1) {
    std::int32_t l = INT32_MAX, h = INT32_MIN;
    for (std::size_t i = 0; i < frames; ++i) {
      std::int32_t v = decode<Bytes>(p + i * Bytes);
      l = v < l ? v : l;
      h = v > h ? v : h;
    }
    if (frames > 0) {
      lo = std::min<std::int64_t>(lo, l);
      hi = std::max<std::int64_t>(hi, h);
    }
  } else {
    // Channels are summed without dividing. A stereo frame of 100 and -40 counts as 60 here and is
    // halved only when the bucket is converted.
    const std::size_t stride = static_cast<std::size_t>(Bytes) * channels;
    for (std::size_t i = 0; i < frames; ++i) {
      const unsigned char* f = p + i * stride;
      std::int64_t sum = 0;
      for (unsigned c = 0; c < channels; ++c) sum += decode<Bytes>(f + c * Bytes);
      lo = sum < lo ? sum : lo;
      hi = sum > hi ? sum : hi;
    }
  }
  st.lo[b] = lo;
  st.hi[b] = hi;
}

// Float samples need no scaling, so each frame is averaged at once and compared directly with the
// final arrays. A NaN average fails both comparisons and leaves the bucket unchanged.
void reduce_float_run(const unsigned char* p, std::size_t frames, unsigned channels, std::vector<float>& mins,
                      std::vector<float>& maxs, std::size_t b) {
  const float divisor = static_cast<float>(channels);
  float mn = mins[b], mx = maxs[b];
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
      float s;
      std::memcpy(&s, p + (i * channels + c) * 4, 4);
      sum += s;
    }
    float v = sum / divisor;
    if (v < mn) mn = v;
    if (v > mx) mx = v;
  }
  mins[b] = mn;
  maxs[b] = mx;
}

}  // namespace

WavInfo read_wav_info(const std::filesystem::path& path) {
  File f(path);
  return parse_header(f);
}

WaveformPeaks compute_waveform_peaks(const std::filesystem::path& path, std::uint32_t buckets) {
  // Zero would divide by zero below and make buckets - 1 wrap around.
  if (buckets == 0) buckets = 1;
  File file(path);
  const WavInfo info = parse_header(file);
  const unsigned channels = info.channels;
  const std::uint64_t samples = info.total_samples();
  // Integer division drops an incomplete frame at the end of the data.
  const std::uint64_t frames = samples / channels;
  // With 1003 frames and 100 buckets this is 10, and the last bucket takes the 13 frames from 990
  // on. With 50 frames it is 1, and buckets 50 to 99 stay empty.
  const std::uint64_t per_bucket = std::max<std::uint64_t>(frames / buckets, 1);
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * info.bytes_per_sample;

  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw WavError(std::strerror(errno));
  // The header walk already capped the data at the file size it saw, so this catches a file that
  // has shrunk since then.
  if (static_cast<std::uint64_t>(st.st_size) < info.data_offset + samples * info.bytes_per_sample) {
    throw WavError("the file is shorter than its data chunk says");
  }
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Each minimum starts above its maximum, so a bucket that no frame reaches can be recognised at
  // the end.
  std::vector<float> mins(buckets, 1.0f), maxs(buckets, -1.0f);
  IntBuckets ints(info.is_float ? 0 : buckets);

  // About 256 KiB per read: large enough to keep system calls rare, small enough to stay in cache.
  const std::size_t block_frames = std::max<std::size_t>(1, (256 * 1024) / frame_bytes);
  // A block holds whole frames, so none is split between two reads. For 16-bit stereo that is
  // 65536 frames of 4 bytes.
  std::vector<unsigned char> buf(block_frames * frame_bytes);

  std::uint64_t frame = 0;  // index of the next frame to read
  std::uint64_t offset = info.data_offset;
  while (frame < frames) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, frames - frame));
    file.read_exact(buf.data(), n * frame_bytes, offset);
    offset += n * frame_bytes;
    std::size_t done = 0;
    while (done < n) {
      // k is the frame's index in the whole file. With 10 frames per bucket, k = 25 lies in bucket
      // 2, which ends at 30, so the run is 5 frames or whatever is left of the block. A run is at
      // least one frame, so the loop always advances.
      std::uint64_t k = frame + done;
      std::size_t b = static_cast<std::size_t>(std::min<std::uint64_t>(k / per_bucket, buckets - 1));
      // Frames past the last bucket boundary all fold into the last bucket.
      std::uint64_t bucket_end = b + 1 == buckets ? frames : (b + 1) * per_bucket;
      std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(bucket_end - k, n - done));
      const unsigned char* p = buf.data() + done * frame_bytes;
      if (info.is_float) {
        reduce_float_run(p, run, channels, mins, maxs, b);
      } else {
        switch (info.bytes_per_sample) {
          case 1: reduce_int_run<1>(p, run, channels, ints, b); break;
          case 2: reduce_int_run<2>(p, run, channels, ints, b); break;
          case 3: reduce_int_run<3>(p, run, channels, ints, b); break;
          default: reduce_int_run<4>(p, run, channels, ints, b); break;
        }
      }
      done += run;
    }
    frame += n;
  }

  if (!info.is_float) {
    const float scale = info.bits_per_sample == 32 ? 0x1p-31f : info.bits_per_sample == 24 ? 0x1p-23f : 0x1p-15f;
    const float divisor = static_cast<float>(channels);
    for (std::size_t b = 0; b < buckets; ++b) {
      if (ints.lo[b] > ints.hi[b]) continue;  // no frame reached it
      // A 16-bit stereo sum of -32768 becomes -16384 after the division and -0.5 after scaling.
      float lo = static_cast<float>(ints.lo[b]) / divisor * scale;
      float hi = static_cast<float>(ints.hi[b]) / divisor * scale;
      if (lo < mins[b]) mins[b] = lo;
      if (hi > maxs[b]) maxs[b] = hi;
    }
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    // Buckets without frames become a flat zero instead of keeping their inverted starting values.
    if (maxs[b] < mins[b]) mins[b] = maxs[b] = 0.0f;
  }

  WaveformPeaks out;
  out.mins = std::move(mins);
  out.maxs = std::move(maxs);
  // Seconds, counted in frames rather than samples: 24000 frames at 48000 Hz last 0.5. A header
  // with a rate of zero gives a duration of zero.
  out.duration = info.sample_rate ? static_cast<double>(frames) / info.sample_rate : 0.0;
  out.sample_rate = info.sample_rate;
  out.channels = info.channels;
  return out;
}

std::optional<std::vector<float>> compute_preview_peaks(const std::filesystem::path& path) {
  // Compared in lowercase, so ".WAV" counts too; other extensions are turned away before the file
  // is opened.
  if (ascii_lowercase(path.extension().string()) != ".wav") return std::nullopt;
  try {
    auto peaks = compute_waveform_peaks(path, 96);
    std::vector<float> out;
    std::size_t n = std::min(peaks.mins.size(), peaks.maxs.size());
    out.reserve(n);
    // A bucket from -0.25 to 0.5 gives 0.75; one from -0.8 to 0.9 spans 1.7 and is cut to 1.
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::min(std::fabs(peaks.maxs[i] - peaks.mins[i]), 1.0f));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The keys must stay the same as those JsonReader<WaveformPeaks> asks for, or cached entries no
// longer read back.
Json to_json(const WaveformPeaks& p) {
  Json j = Json::object();
  j["mins"] = float_list_json(p.mins);
  j["maxs"] = float_list_json(p.maxs);
  j["duration"] = p.duration;
  j["sample_rate"] = p.sample_rate;
  j["channels"] = p.channels;
  return j;
}

WaveformPeaks JsonReader<WaveformPeaks>::read(const Json& v) {
  if (!v.is_object()) throw_invalid_type(v, "struct WaveformPeaks");
  // Returns a reference into v, so no list is copied just to be looked up.
  auto field = [&](const char* key) -> const Json& {
    auto it = v.find(key);
    if (it == v.end()) throw JsonReadError(std::string("missing field `") + key + "`");
    return *it;
  };
  WaveformPeaks p;
  p.mins = read_float_list(field("mins"));
  p.maxs = read_float_list(field("maxs"));
  p.duration = read_json<double>(field("duration"));
  p.sample_rate = read_json<std::uint32_t>(field("sample_rate"));
  // Read at 32 bits and checked before narrowing, so 65537 is refused instead of turning into 1.
  std::uint32_t channels = read_json<std::uint32_t>(field("channels"));
  if (channels > 0xFFFF) throw JsonReadError("invalid value: integer `" + std::to_string(channels) + "`, expected u16");
  p.channels = static_cast<std::uint16_t>(channels);
  return p;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Two writes within the
  // same second can therefore still differ.
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::filesystem::path waveform_cache_path(const std::filesystem::path& audio, std::uint32_t buckets) {
  auto dir = ensure_recordings_dir() / ".waveforms";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail(ec.message());
  // "talk.wav" at 800 buckets gives "talk_800.json", so different resolutions are kept side by
  // side. Files that differ only in folder or extension share a name, and the stamp then decides
  // whether the entry is served.
  std::string stem = audio.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "unknown";
  return dir / (stem + "_" + std::to_string(buckets) + ".json");
}

// A missing file, a missing field or a different stamp all come back as nothing, which the caller
// can treat as a plain cache miss.
std::optional<WaveformPeaks> read_cached_peaks(const std::filesystem::path& cache, const FileStamp& source) {
  std::ifstream in(cache, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    Json v = parse_json_strict(text.str());
    auto peaks = read_json<WaveformPeaks>(v);
    // Entries carry the stamp of the file they were computed from; any other is stale.
    auto size = v.find("sourceSize");
    auto modified = v.find("sourceModified");
    if (size == v.end() || modified == v.end()) return std::nullopt;
    FileStamp stamp{read_json<std::uint64_t>(*size), read_json<std::int64_t>(*modified)};
    if (!(stamp == source)) return std::nullopt;
    return peaks;
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

void write_cached_peaks(const std::filesystem::path& cache, const WaveformPeaks& peaks, const FileStamp& source) {
  Json j = to_json(peaks);
  j["sourceSize"] = source.size;
  j["sourceModified"] = source.modified_nanos;
  std::string text = to_json_text(j);
  // The temporary file sits in the cache's own folder because rename cannot cross file systems.
  // mkstemp replaces the X's with a unique ending, so two writers do not share one file.
  std::string tmpl = (cache.parent_path() / ("." + cache.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  // close stands first so that it runs even after a failed write; its own error also counts as a
  // failed write.
  ok = ::close(fd) == 0 && ok;
  // The rename swaps the entry in one step, so a reader finds either the old text or the complete
  // new one. After any failure the temporary file is removed.
  if (!ok || ::rename(tmpl.c_str(), cache.c_str()) != 0) ::unlink(tmpl.c_str());
}

}  // namespace parlova
