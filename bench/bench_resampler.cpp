// Loopback resampler throughput against a plain copy of the same buffer, for the buffer
// shapes a capture sees: 10 ms device buffers at common rates and channel counts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/resampler.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

// Each timed loop adds a value taken from its buffer to this volatile, so the compiler has to
// treat the copied or resampled data as used and cannot drop the work.
volatile std::int64_t sink;

std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.7f * static_cast<float>(std::sin(0.0131 * i));
  return v;
}

template <class Body>
double seconds_for(int rounds, Body body) {
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  struct Shape {
    std::uint32_t rate;
    unsigned channels;
  } shapes[] = {{48000, 1}, {48000, 2}, {44100, 2}, {96000, 2}, {48000, 8}};
  const int rounds = 20000;

  std::printf("%-14s %14s %14s %14s %8s\n", "input", "copy Msamp/s", "resamp Msamp/s", "realtime x", "ratio");
  for (const auto& s : shapes) {
    // The division comes first, which keeps whole frames: 44100 / 100 * 2 is 441 frames, or 882
    // floats.
    const std::size_t samples = s.rate / 100 * s.channels;  // 10 ms
    auto input = tone(samples);
    std::vector<float> copy(samples);

    double copy_s = seconds_for(rounds, [&] {
      std::memcpy(copy.data(), input.data(), samples * sizeof(float));
      sink = sink + static_cast<std::int64_t>(copy[samples / 2] * 1000.0f);
    });

    // Built outside the timed body and kept for all rounds of a shape, so its set-up is not
    // measured.
    LoopbackResampler r(s.rate);
    std::size_t produced = 0;
    double resample_s = seconds_for(rounds, [&] {
      auto out = resample_to_48k_mono(r, input, s.channels);
      produced += out.size();
      // Calling back() on an empty result would be undefined, hence the test.
      if (!out.empty()) sink = sink + out.back();
    });

    // Samples count across all channels: 48 kHz stereo gives 960 * 20000 = 19.2 million, while the
    // audio lasts 200 s for every shape.
    const double total = static_cast<double>(samples) * rounds;
    const double audio_seconds = rounds * 0.01;
    std::printf("%6u Hz x%-3u %14.1f %14.1f %14.0f %8.1f\n", s.rate, s.channels, total / copy_s / 1e6,
                total / resample_s / 1e6, audio_seconds / resample_s, resample_s / std::max(copy_s, 1e-12));
    (void)produced;
  }
  return 0;
}
