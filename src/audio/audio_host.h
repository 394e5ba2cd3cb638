#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlova {

// The sound system as the capture and the device list see it: a host with capture and
// render devices, and a loopback stream that records what a render device plays. The
// program uses the PulseAudio client library (which PipeWire's pulse server also speaks);
// tests put a scripted host in its place.

// A failure of the sound system; its text is shown to the user as it is.
struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// One buffer of interleaved samples in the stream's format, valid during the callback.
struct AudioBuffer {
  SampleFormat format;
  const void* data;
  std::size_t samples;  // samples, not frames
};

// Both run on the sound system's own thread, one call at a time.
using AudioDataCallback = std::function<void(const AudioBuffer&)>;
using AudioErrorCallback = std::function<void(const std::string&)>;

// A loopback capture. It delivers nothing before `play`; destroying it stops it, and no
// callback runs once the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual void play() = 0;  // throws AudioError
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::string name() = 0;  // throws AudioError
  // The format in which a loopback stream on this render device delivers its samples.
  virtual StreamFormat default_output_format() = 0;  // throws AudioError
  // Records what this render device plays. Throws AudioError.
  virtual std::unique_ptr<AudioStream> build_loopback_stream(const StreamFormat& format, AudioDataCallback on_data,
                                                             AudioErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The render device that system sounds go to; null when there is none. Throws AudioError
  // when the sound system cannot be asked.
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // Capture devices and render devices, in the sound system's order. Throw AudioError.
  virtual std::vector<std::shared_ptr<AudioDevice>> input_devices() = 0;
  virtual std::vector<std::shared_ptr<AudioDevice>> output_devices() = 0;
};

// The host of this machine's sound server; it connects afresh for every question.
std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace parlova
