#pragma once
// Text helpers of the coach. Every limit on text for a model counts Unicode characters
// (code points), never bytes; a cut keeps the first characters and adds no marker. Text
// that is not UTF-8 is first repaired with U+FFFD so a cut never splits a character.
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace parlova {

std::string trim_text(std::string_view text);
bool is_blank_text(std::string_view text);
std::size_t char_count(std::string_view text);
std::string first_chars(std::string_view text, std::size_t count);
// The prefix (never cut) followed by the text cut to what is left of `budget` characters.
std::string truncate_with_prefix(std::string_view prefix, std::string_view text, std::size_t budget);
// Appends `piece` to `out`, cut so that `out` stays within `budget` characters.
void append_within(std::string& out, std::string_view piece, std::size_t budget);

// Fills each "{}" of the pattern with the next value, in order.
namespace detail {
inline void fill_one(std::ostringstream& out, std::string_view& pattern) { out << pattern; pattern = {}; }
template <class T, class... Rest>
void fill_one(std::ostringstream& out, std::string_view& pattern, const T& value, const Rest&... rest) {
  auto at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out << pattern;
    pattern = {};
    return;
  }
  out << pattern.substr(0, at) << value;
  pattern.remove_prefix(at + 2);
  fill_one(out, pattern, rest...);
}
}  // namespace detail
template <class... Args>
std::string fill_text(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  detail::fill_one(out, pattern, args...);
  return out.str();
}

}  // namespace parlova
