#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace parlova {

// Streaming converter from a device's interleaved float samples to 48 kHz mono 16-bit,
// one per capture. It keeps the unconsumed input and the fractional read position between
// calls so that consecutive buffers join without a click. Linear interpolation, no filter.
struct LoopbackResampler {
  static constexpr std::uint32_t kOutputRate = 48000;

  explicit LoopbackResampler(std::uint32_t input_rate) : input_rate(input_rate == 0 ? 1 : input_rate) {}

  double step() const { return static_cast<double>(input_rate) / static_cast<double>(kOutputRate); }

  std::vector<float> pending;  // mono input not consumed yet
  double position = 0.0;       // read position in `pending`, in input samples
  std::uint32_t input_rate;
};

// Downmixes `samples` (frames of `channels` samples; 0 counts as 1) into the resampler and
// returns every 48 kHz output sample that can be interpolated so far, possibly none.
std::vector<std::int16_t> resample_to_48k_mono(LoopbackResampler& state, std::span<const float> samples,
                                               unsigned channels);

}  // namespace parlova
