#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/resampler.h"

namespace parlova {
namespace {

// Expected values are worked out by hand: output k reads the input at k × rate / 48000,
// interpolates linearly, scales by 32767 and rounds halves away from zero.
struct Call {
  std::vector<float> input;
  unsigned channels;
  std::vector<std::int16_t> output;
};

struct Case {
  std::string name;
  std::uint32_t rate;
  std::vector<Call> calls;
  std::vector<float> pending_after;
  double position_after;
};

TEST(Resampler, ProducesHandComputedSamples) {
  const float nan = std::nanf("");
  const Case cases[] = {
      // 0.5 × 32767 = 16383.5 rounds away from zero; the last input waits as the next left neighbour.
      {"48k keeps the last sample back", 48000, {{{0.0f, 0.5f, 1.0f}, 1, {0, 16384}}}, {1.0f}, 0.0},
      // Once primed, 48 kHz gives exactly as many samples as it is given.
      {"48k streams one for one",
       48000,
       {{{0.0f, 0.5f, 1.0f}, 1, {0, 16384}}, {{0.25f, -0.25f}, 1, {32767, 8192}}},
       {-0.25f},
       0.0},
      {"channel count 0 is mono", 48000, {{{0.0f, 0.5f, 1.0f}, 0, {0, 16384}}}, {1.0f}, 0.0},
      {"negative halves round away from zero", 48000, {{{-0.5f, 0.0f}, 1, {-16384}}}, {0.0f}, 0.0},
      // Full scale is ±32767; −32768 never occurs.
      {"beyond full scale is clamped", 48000, {{{1.7f, -1.3f, 0.0f}, 1, {32767, -32767}}}, {0.0f}, 0.0},
      {"not a number becomes silence", 48000, {{{nan, nan}, 1, {0}}}, {nan}, 0.0},
      // Frames (0.2, 0.4), (−0.5, 0.5) and the lone 0.25: 0.3 × 32767 = 9830.1.
      {"stereo with a short last frame", 48000, {{{0.2f, 0.4f, -0.5f, 0.5f, 0.25f}, 2, {9830, 0}}}, {0.25f}, 0.0},
      // Step 0.5: outputs at 0 and 0.5; position 1.0 is not below c − 1.
      {"24k doubles", 24000, {{{0.0f, 1.0f}, 1, {0, 16384}}}, {1.0f}, 0.0},
      // Step 2: every second input; 0.2 × 32767 = 6553.4.
      {"96k halves", 96000, {{{0.0f, 0.1f, 0.2f, 0.3f, 0.4f}, 1, {0, 6553}}}, {0.4f}, 0.0},
      // Step 2.5 reads at 0, then stops at 2.5 beyond the two samples: all of pending goes and
      // only the fraction of the position stays.
      {"120k runs past the end", 120000, {{{0.0f, 1.0f}, 1, {0}}}, {}, 0.5},
      // Step 0.91875 over a triangle, across two calls:
      // 0.91875 × 32767 = 30104.68; (1 − 0.8375) × 32767 = 5324.64; then at 0.75625 of the
      // way from the kept 0.0 to the new 1.0: 24780.04.
      {"44.1k joins buffers",
       44100,
       {{{0.0f, 1.0f, 0.0f}, 1, {0, 30105, 5325}}, {{1.0f}, 1, {24780}}},
       {1.0f},
       0.675},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackResampler r(c.rate);
    for (const auto& call : c.calls) {
      EXPECT_EQ(resample_to_48k_mono(r, call.input, call.channels), call.output);
    }
    ASSERT_EQ(r.pending.size(), c.pending_after.size());
    for (std::size_t i = 0; i < r.pending.size(); ++i) {
      if (std::isnan(c.pending_after[i])) {
        EXPECT_TRUE(std::isnan(r.pending[i]));
      } else {
        EXPECT_EQ(r.pending[i], c.pending_after[i]) << "pending[" << i << "]";
      }
    }
    EXPECT_NEAR(r.position, c.position_after, 1e-9);
  }
}

TEST(Resampler, EmptyBufferChangesNothing) {
  LoopbackResampler fresh(44100);
  EXPECT_TRUE(resample_to_48k_mono(fresh, {}, 2).empty());
  EXPECT_TRUE(fresh.pending.empty());

  // One pending sample with a fractional position: too little to interpolate.
  LoopbackResampler one(44100);
  std::vector<float> primer{0.0f, 1.0f};
  resample_to_48k_mono(one, primer, 1);
  ASSERT_EQ(one.pending.size(), 1u);
  const double position = one.position;
  EXPECT_TRUE(resample_to_48k_mono(one, {}, 1).empty());
  EXPECT_EQ(one.pending.size(), 1u);
  EXPECT_EQ(one.position, position);
}

TEST(Resampler, RateZeroIsStoredAsOne) {
  LoopbackResampler r(0);
  EXPECT_EQ(r.input_rate, 1u);
  EXPECT_EQ(r.step(), 1.0 / 48000.0);
}

// Splitting a stream into buffers of any size must not change a single output sample.
TEST(Resampler, BufferBoundariesAreSeamless) {
  std::vector<float> stereo;
  for (int i = 0; i < 2 * 4410; ++i) stereo.push_back(static_cast<float>(std::sin(i * 0.01)) * 0.8f);

  for (std::uint32_t rate : {44100u, 48000u, 96000u, 22050u}) {
    SCOPED_TRACE(rate);
    LoopbackResampler whole(rate);
    auto expected = resample_to_48k_mono(whole, stereo, 2);

    // Whole frames per buffer, in sizes that vary the way device buffers do.
    LoopbackResampler pieces(rate);
    std::vector<std::int16_t> joined;
    const std::size_t sizes[] = {2, 882, 6, 1000, 440, 14};
    for (std::size_t at = 0, k = 0; at < stereo.size(); ++k) {
      std::size_t n = std::min(sizes[k % std::size(sizes)], stereo.size() - at);
      auto out = resample_to_48k_mono(pieces, std::span<const float>(stereo).subspan(at, n), 2);
      joined.insert(joined.end(), out.begin(), out.end());
      at += n;
    }
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace parlova
