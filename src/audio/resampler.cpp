/*
 * Turns interleaved float audio into 48 kHz mono 16-bit samples, one buffer at a time. Each call
 * averages the channels onto state.pending, steps a fractional read position through it with
 * linear interpolation, then drops the samples the position has passed. What remains carries over,
 * so calls for one state must come in stream order and not overlap.
 */
#include "audio/resampler.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace parlova {

namespace {

// Output values must be the same bits on every build: each step is a separate float
// operation in a fixed order (contraction into fused multiply-adds is off for the project).
std::int16_t to_pcm16(float v) {
  if (v < -1.0f) v = -1.0f;
  if (v > 1.0f) v = 1.0f;
  float t = std::round(v * 32767.0f);  // halves away from zero
  // NaN passes both clamps because its comparisons are false, and converting it to an integer
  // would be undefined, so it becomes silence.
  if (std::isnan(t)) return 0;
  if (t < -32768.0f) return -32768;
  if (t > 32767.0f) return 32767;
  return static_cast<std::int16_t>(t);
}

// A float-to-count conversion that saturates instead of overflowing.
std::size_t floor_to_count(double x) {
  double f = std::floor(x);
  if (!(f > 0.0)) return 0;  // negative or NaN
  if (f >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(f);
}

void downmix_into(std::vector<float>& pending, std::span<const float> samples, unsigned channels) {
  const std::size_t width = channels == 0 ? 1 : channels;
  pending.reserve(pending.size() + (samples.size() + width - 1) / width);
  if (width == 1) {
    pending.insert(pending.end(), samples.begin(), samples.end());
    return;
  }
  for (std::size_t at = 0; at < samples.size(); at += width) {
    // A short last frame is averaged over the samples it has: five samples at width 2 give three
    // values, the last being the fifth sample alone.
    const std::size_t n = std::min(width, samples.size() - at);
    // Negative zero is the neutral start: from +0.0f, a frame of negative zeros would lose its
    // sign.
    float sum = -0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += samples[at + k];
    pending.push_back(sum / static_cast<float>(n));
  }
}

}  // namespace

std::vector<std::int16_t> resample_to_48k_mono(LoopbackResampler& state, std::span<const float> samples,
                                               unsigned channels) {
  std::vector<std::int16_t> out;
  if (!samples.empty()) downmix_into(state.pending, samples, channels);

  const std::vector<float>& p = state.pending;
  const std::size_t c = p.size();
  if (c <= 1) return out;

  const double step = state.step();
  const double span = static_cast<double>(c) - state.position;
  if (span > 0.0) {
    const double expected = std::ceil(span / step);
    if (expected < 1e9) out.reserve(static_cast<std::size_t>(expected));
  }

  const double count = static_cast<double>(c);
  // The strict test keeps p[i + 1] in range. At 44100 Hz the step is 0.91875, so two pending
  // samples give outputs at 0 and 0.91875; 1.8375 has no right neighbour, and one sample and
  // position 0.8375 stay for the next call.
  while (count > state.position + 1.0) {
    const std::size_t i = floor_to_count(state.position);
    const float f = static_cast<float>(state.position - static_cast<double>(i));
    const float left = p[i];
    const float delta = p[i + 1] - left;
    const float scaled = delta * f;
    const float v = scaled + left;
    out.push_back(to_pcm16(v));
    state.position += step;
  }

  const std::size_t m = floor_to_count(state.position);
  if (m > 0) {
    if (m >= c) {
      state.pending.clear();
    } else {
      state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(m));
    }
    state.position -= static_cast<double>(m);
  }
  return out;
}

}  // namespace parlova
