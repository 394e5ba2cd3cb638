/*
 * Counts, trims and cuts text by code points, repairing invalid UTF-8 first; the two budget
 * helpers at the end are built on the counting and cutting functions.
 */
#include "ai/coach/text.h"

#include "util/text_util.h"

namespace parlova {

namespace {
std::string valid(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : lossy_utf8(text); }
}  // namespace

std::string trim_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(trim_unicode_whitespace(text));
  auto v = lossy_utf8(text);
  return std::string(trim_unicode_whitespace(v));
}

bool is_blank_text(std::string_view text) { return trim_text(text).empty(); }

std::size_t char_count(std::string_view text) {
  auto v = valid(text);
  std::size_t n = 0;
  for (unsigned char c : v) {
    // Bytes of the form 10xxxxxx continue a character, so counting the others gives one per
    // character: C3 A9 counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string first_chars(std::string_view text, std::size_t count) {
  if (is_valid_utf8(text)) return std::string(first_code_points(text, count));
  auto v = lossy_utf8(text);
  return std::string(first_code_points(v, count));
}

std::string truncate_with_prefix(std::string_view prefix, std::string_view text, std::size_t budget) {
  std::size_t used = char_count(prefix);
  // Guards the unsigned subtraction from wrapping: a prefix of 12 with a budget of 10 leaves 0
  // characters.
  std::size_t n = budget > used ? budget - used : 0;
  std::string out(prefix);
  out += first_chars(text, n);
  return out;
}

void append_within(std::string& out, std::string_view piece, std::size_t budget) {
  std::size_t used = char_count(out);
  if (used >= budget) return;
  out += first_chars(piece, budget - used);
}

}  // namespace parlova
