#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace parlova::kb {

class RegexReplace;

// The embedding model's tokenizer: the SentencePiece unigram model with its own
// normalisation, the text replacements of tokenizer.json (regular expressions through
// Oniguruma), the vocabulary's ids and the sentence markers around every input.
class Tokenizer {
 public:
  // Throws std::runtime_error naming the file and the cause.
  static std::unique_ptr<Tokenizer> load(const std::filesystem::path& sentencepiece_model,
                                         const std::filesystem::path& tokenizer_json);
  ~Tokenizer();

  // The ids of one input with its markers, at most `max_tokens` of them.
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const;
  std::int64_t pad_id() const { return pad_id_; }

 private:
  Tokenizer();
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_;
  std::vector<std::unique_ptr<RegexReplace>> replacements_;
  std::vector<std::pair<std::string, std::int64_t>> vocab_sorted_;
  std::int64_t bos_id_ = 0, eos_id_ = 2, pad_id_ = 1, unk_id_ = 3;
  std::int64_t lookup(std::string_view piece) const;
};

}  // namespace parlova::kb
