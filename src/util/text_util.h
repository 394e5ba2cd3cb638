#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace parlova {

bool is_valid_utf8(std::string_view text);

// Long texts (transcripts, stored utterances) are scanned eight bytes at a time: most of
// their bytes are plain and need no look of their own.
namespace scan {
inline std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// Non-zero when some byte of `w` is below `n` (n <= 128).
constexpr std::uint64_t has_below(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t has_byte(std::uint64_t w, unsigned char c) { return has_below(w ^ (kOnes * c), 1); }
}  // namespace scan

// Where the first byte at or after `from` is one a JSON string cannot hold as it stands: a
// control character, '"' or '\' (text.size() when there is none).
inline std::size_t json_plain_run_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t w = scan::word_at(text.data() + i);
    if (scan::has_below(w, 0x20) | scan::has_byte(w, '"') | scan::has_byte(w, '\\')) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends. Expects valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` code points of a valid UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count);

std::string ascii_lowercase(std::string_view text);

// Whether `text` holds a C0 control (NUL among them), DEL, or a C1 control as UTF-8 writes
// it: what neither a file name nor a recording's title may hold. A NUL cuts a text short
// where the system reads it; the others hide in it.
bool holds_control_character(std::string_view text);

// Turns the "%XY" escapes of a URL's text into their bytes.
std::string percent_decode(std::string_view text);

}  // namespace parlova
