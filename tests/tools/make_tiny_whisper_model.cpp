// Writes a small but complete ggml whisper model, so that tests can load and run the real
// whisper.cpp code without a trained model: the full 51,864-token vocabulary, the real audio
// format with 80 mel bands and 1,501 timestamp tokens, and tiny layers so that it runs fast.
//
// The encoder has random weights. A decoder with random weights repeats itself, which sends
// whisper.cpp through every temperature fallback and makes a run take minutes; this one is
// wired instead so that greedy decoding confidently writes, in every 30-second window, one
// segment "<|0.00|> word word <|15.00|><|15.00|>" and moves the window on by 15 s.
// Transcripts are nonsense and do not depend on the sound; segments are exactly 15 s long
// and follow one another, which is what the tests of segment timing and chunk merging need.
//
// Usage: make_tiny_whisper_model OUTPUT [SEED]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kVocab = 51864;        // English-only token count: no language tokens
// The encoder reads only the first 1.28 s of each 30-second window: the wired decoder does not
// listen, and a short audio context keeps the encoder, the costly part, cheap.
constexpr std::int32_t kAudioCtx = 64;
constexpr std::int32_t kTextCtx = 32;  // short: whisper.cpp computes logits for every prompt token
constexpr std::int32_t kState = 64;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kAudioLayers = 1;
// One text layer: with two, whisper.cpp takes the model for a distilled one and turns
// timestamps off, and the tests need segments with times.
constexpr std::int32_t kTextLayers = 1;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;  // 1 + 400 / 2
constexpr std::int32_t kFtypeF16 = 1;

enum TensorType : std::int32_t { F32 = 0, F16 = 1 };

std::uint16_t to_half(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::uint32_t sign = (bits >> 16) & 0x8000u;
  std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++half;  // round half up; a carry into the exponent is still right
  return static_cast<std::uint16_t>(half);
}

class Writer {
 public:
  explicit Writer(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }

  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const void* data, std::size_t size) { out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)); }

  // One tensor: header (dimensions, name length, type), dimensions, name, then the data.
  void tensor(const std::string& name, std::vector<std::int32_t> dims, TensorType type, const std::vector<float>& data) {
    i32(static_cast<std::int32_t>(dims.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    for (auto d : dims) i32(d);
    bytes(name.data(), name.size());
    if (type == F32) {
      bytes(data.data(), data.size() * sizeof(float));
    } else {
      std::vector<std::uint16_t> half(data.size());
      for (std::size_t i = 0; i < data.size(); ++i) half[i] = to_half(data[i]);
      bytes(half.data(), half.size() * sizeof(std::uint16_t));
    }
  }

 private:
  std::ofstream out_;
};

class Weights {
 public:
  explicit Weights(std::uint32_t seed) : rng_(seed) {}
  std::vector<float> normal(std::size_t count, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(rng_);
    return v;
  }
  static std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

 private:
  std::mt19937 rng_;
};

// Text of token i. As in the real vocabulary, the first 94 tokens are the printable ASCII
// characters and token 220 is a lone space (whisper.cpp looks that one up by its text);
// the other ordinary tokens are syllable words, the special ones bracketed names.
std::string token_text(std::int32_t id) {
  static const char* const kSyllables[] = {"ba", "ko", "ri", "tu", "me", "sa", "lo", "ni", "da", "ve", "zu", "pe"};
  constexpr std::int32_t kFirstSpecial = 50256;
  if (id >= kFirstSpecial) return "<|x" + std::to_string(id) + "|>";
  if (id < 94) return std::string(1, static_cast<char>('!' + id));
  if (id == 220) return " ";
  std::string word = (id % 3 == 0) ? " " : "";
  std::int32_t n = id;
  do {
    word += kSyllables[n % 12];
    n /= 12;
  } while (n > 0 && word.size() < 8);
  return word;
}

void write_attention(Writer& w, Weights& r, const std::string& prefix) {
  const std::size_t sq = static_cast<std::size_t>(kState) * kState;
  const float scale = 1.0f / std::sqrt(static_cast<float>(kState));
  w.tensor(prefix + "query.weight", {kState, kState}, F16, r.normal(sq, scale));
  w.tensor(prefix + "query.bias", {kState}, F32, r.normal(kState, 0.02f));
  w.tensor(prefix + "key.weight", {kState, kState}, F16, r.normal(sq, scale));
  w.tensor(prefix + "value.weight", {kState, kState}, F16, r.normal(sq, scale));
  w.tensor(prefix + "value.bias", {kState}, F32, r.normal(kState, 0.02f));
  w.tensor(prefix + "out.weight", {kState, kState}, F16, r.normal(sq, scale));
  w.tensor(prefix + "out.bias", {kState}, F32, r.normal(kState, 0.02f));
}

void write_block_common(Writer& w, Weights& r, const std::string& block) {
  const std::size_t wide = static_cast<std::size_t>(kState) * 4 * kState;
  w.tensor(block + "mlp_ln.weight", {kState}, F32, Weights::constant(kState, 1.0f));
  w.tensor(block + "mlp_ln.bias", {kState}, F32, Weights::constant(kState, 0.0f));
  w.tensor(block + "mlp.0.weight", {kState, 4 * kState}, F16, r.normal(wide, 1.0f / std::sqrt(static_cast<float>(kState))));
  w.tensor(block + "mlp.0.bias", {4 * kState}, F32, r.normal(4 * kState, 0.02f));
  w.tensor(block + "mlp.2.weight", {4 * kState, kState}, F16, r.normal(wide, 1.0f / std::sqrt(4.0f * kState)));
  w.tensor(block + "mlp.2.bias", {kState}, F32, r.normal(kState, 0.02f));
  w.tensor(block + "attn_ln.weight", {kState}, F32, Weights::constant(kState, 1.0f));
  w.tensor(block + "attn_ln.bias", {kState}, F32, Weights::constant(kState, 0.0f));
  write_attention(w, r, block + "attn.");
}

std::vector<float> sinusoids(std::int32_t length, std::int32_t channels) {
  std::vector<float> v(static_cast<std::size_t>(length) * channels);
  const std::int32_t half = channels / 2;
  for (std::int32_t t = 0; t < length; ++t) {
    for (std::int32_t c = 0; c < half; ++c) {
      double rate = std::exp(-std::log(10000.0) * c / (half - 1));
      v[static_cast<std::size_t>(t) * channels + c] = static_cast<float>(std::sin(t * rate));
      v[static_cast<std::size_t>(t) * channels + half + c] = static_cast<float>(std::cos(t * rate));
    }
  }
  return v;
}

// Triangular filters spread evenly over the spectrum: enough to give each band its own energy.
std::vector<float> mel_filters() {
  std::vector<float> f(static_cast<std::size_t>(kMels) * kFftBins, 0.0f);
  const double width = static_cast<double>(kFftBins - 1) / (kMels + 1);
  for (std::int32_t m = 0; m < kMels; ++m) {
    double lo = m * width, mid = (m + 1) * width, hi = (m + 2) * width;
    for (std::int32_t k = 0; k < kFftBins; ++k) {
      double v = 0.0;
      if (k > lo && k <= mid) v = (k - lo) / (mid - lo);
      else if (k > mid && k < hi) v = (hi - k) / (hi - mid);
      f[static_cast<std::size_t>(m) * kFftBins + k] = static_cast<float>(v * 0.01);
    }
  }
  return f;
}


// Token ids of the English-only vocabulary that the wired decoder uses.
constexpr std::int32_t kEot = 50256;
constexpr std::int32_t kSot = 50257;
constexpr std::int32_t kTimestamp0 = 50363;  // <|0.00|>; each further id adds 20 ms
constexpr std::int32_t kSegmentEnd = kTimestamp0 + 750;  // <|15.00|>
constexpr std::int32_t kWords[2] = {4321, 8642};

// The decoder: attention is switched off (zero output projections), so the next token depends
// only on the last one. Each token of the chain below owns one basis direction of the state;
// the MLP maps the direction of a token to that of its successor, and the tied embedding
// turns that into a large logit for the successor.
void write_decoder(Writer& w, Weights& r) {
  const std::int32_t chain[] = {kSot, kTimestamp0, kWords[0], kWords[1], kSegmentEnd, kEot};
  constexpr std::int32_t kChain = 6;
  constexpr float kGain = 3.0f;  // embedding length of a chain token: next-token logit about 24
  const std::size_t state = kState;

  auto embedding = r.normal(static_cast<std::size_t>(kVocab) * state, 0.02f);
  for (std::int32_t id = 0; id < kVocab; ++id)
    for (std::int32_t d = 0; d < kChain; ++d) embedding[static_cast<std::size_t>(id) * state + d] = 0.0f;
  for (std::int32_t c = 0; c < kChain; ++c) {
    float* row = &embedding[static_cast<std::size_t>(chain[c]) * state];
    for (std::size_t d = 0; d < state; ++d) row[d] = 0.0f;
    row[c] = kGain;
  }

  // The MLP's input is the normalised embedding, whose own component is 63 / sqrt(63); two
  // hidden units per direction (gelu(z) - gelu(-z) = z) carry it through linearly, and the
  // output scale turns it back into the embedding's length: out = (successor - self) * gain.
  const float back = kGain * std::sqrt(63.0f) / 64.0f;
  std::vector<float> up(state * 4 * state, 0.0f), down(4 * state * state, 0.0f);
  for (std::int32_t c = 0; c + 1 < kChain; ++c) {
    const std::size_t plus = 2 * static_cast<std::size_t>(c), minus = plus + 1;
    up[plus * state + c] = 1.0f;  // row = hidden unit, column = input direction
    up[minus * state + c] = -1.0f;
    for (std::size_t h : {plus, minus}) {
      const float sign = h == plus ? 1.0f : -1.0f;
      if (chain[c] == kSegmentEnd) {
        // The closing timestamp comes twice (a pair tells whisper.cpp to move its window
        // to it), then the end of text: keep the timestamp first, the end of text second.
        down[static_cast<std::size_t>(c + 1) * 4 * state + h] = sign * back * 0.7f;
      } else {
        down[static_cast<std::size_t>(c + 1) * 4 * state + h] = sign * back;
        down[static_cast<std::size_t>(c) * 4 * state + h] = -sign * back;
      }
    }
  }

  const std::size_t sq = state * state;
  auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
  auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  auto attention = [&](const std::string& prefix) {
    w.tensor(prefix + "query.weight", {kState, kState}, F16, r.normal(sq, 0.1f));
    w.tensor(prefix + "query.bias", {kState}, F32, zeros(state));
    w.tensor(prefix + "key.weight", {kState, kState}, F16, r.normal(sq, 0.1f));
    w.tensor(prefix + "value.weight", {kState, kState}, F16, r.normal(sq, 0.1f));
    w.tensor(prefix + "value.bias", {kState}, F32, zeros(state));
    w.tensor(prefix + "out.weight", {kState, kState}, F16, zeros(sq));
    w.tensor(prefix + "out.bias", {kState}, F32, zeros(state));
  };

  w.tensor("decoder.positional_embedding", {kState, kTextCtx}, F32, zeros(static_cast<std::size_t>(kTextCtx) * state));
  w.tensor("decoder.token_embedding.weight", {kState, kVocab}, F16, embedding);
  w.tensor("decoder.ln.weight", {kState}, F32, ones(state));
  w.tensor("decoder.ln.bias", {kState}, F32, zeros(state));
  for (std::int32_t i = 0; i < kTextLayers; ++i) {
    const std::string block = "decoder.blocks." + std::to_string(i) + ".";
    w.tensor(block + "mlp_ln.weight", {kState}, F32, ones(state));
    w.tensor(block + "mlp_ln.bias", {kState}, F32, zeros(state));
    w.tensor(block + "mlp.0.weight", {kState, 4 * kState}, F16, up);
    w.tensor(block + "mlp.0.bias", {4 * kState}, F32, zeros(4 * state));
    w.tensor(block + "mlp.2.weight", {4 * kState, kState}, F16, down);
    w.tensor(block + "mlp.2.bias", {kState}, F32, zeros(state));
    w.tensor(block + "attn_ln.weight", {kState}, F32, ones(state));
    w.tensor(block + "attn_ln.bias", {kState}, F32, zeros(state));
    attention(block + "attn.");
    w.tensor(block + "cross_attn_ln.weight", {kState}, F32, ones(state));
    w.tensor(block + "cross_attn_ln.bias", {kState}, F32, zeros(state));
    attention(block + "cross_attn.");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUTPUT [SEED]\n", argv[0]);
    return 2;
  }
  const std::string output = argv[1];
  const std::uint32_t seed = argc == 3 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1234u;
  const std::string temp = output + ".tmp";

  {
    Writer w(temp);
    if (!w.ok()) {
      std::fprintf(stderr, "cannot write %s\n", temp.c_str());
      return 1;
    }
    Weights r(seed);

    w.u32(kMagic);
    for (std::int32_t v : {kVocab, kAudioCtx, kState, kHeads, kAudioLayers, kTextCtx, kState, kHeads, kTextLayers, kMels,
                           kFtypeF16})
      w.i32(v);

    w.i32(kMels);
    w.i32(kFftBins);
    auto filters = mel_filters();
    w.bytes(filters.data(), filters.size() * sizeof(float));

    w.i32(kVocab);
    for (std::int32_t id = 0; id < kVocab; ++id) {
      auto text = token_text(id);
      w.u32(static_cast<std::uint32_t>(text.size()));
      w.bytes(text.data(), text.size());
    }

    // Encoder.
    w.tensor("encoder.positional_embedding", {kState, kAudioCtx}, F32, sinusoids(kAudioCtx, kState));
    w.tensor("encoder.conv1.weight", {3, kMels, kState}, F16, r.normal(3u * kMels * kState, 1.0f / std::sqrt(3.0f * kMels)));
    w.tensor("encoder.conv1.bias", {1, kState}, F32, r.normal(kState, 0.02f));
    w.tensor("encoder.conv2.weight", {3, kState, kState}, F16, r.normal(3u * kState * kState, 1.0f / std::sqrt(3.0f * kState)));
    w.tensor("encoder.conv2.bias", {1, kState}, F32, r.normal(kState, 0.02f));
    w.tensor("encoder.ln_post.weight", {kState}, F32, Weights::constant(kState, 1.0f));
    w.tensor("encoder.ln_post.bias", {kState}, F32, Weights::constant(kState, 0.0f));
    for (std::int32_t i = 0; i < kAudioLayers; ++i) write_block_common(w, r, "encoder.blocks." + std::to_string(i) + ".");

    write_decoder(w, r);
    if (!w.ok()) {
      std::fprintf(stderr, "writing %s failed\n", temp.c_str());
      std::remove(temp.c_str());
      return 1;
    }
  }
  // Renamed into place only when complete, so that a build interrupted half-way leaves no model.
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::perror("rename");
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
