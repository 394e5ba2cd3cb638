/*
 * Copies well-formed UTF-8 unchanged and puts U+FFFD where bytes do not form a valid character.
 * Each pass decodes one sequence at `i`, judges it and moves `i` on by at least one byte, so the
 * loop ends for any input.
 */
#include "utf8_lossy.h"

#include <cstdint>

namespace parlova {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    std::size_t got = 1;
    if (len > 0) {
      while (got < len && i + got < s.size() && (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
        ++got;
      }
    }
    const bool whole = len > 0 && got == len;
    // Overlong forms fail here: E0 80 80 decodes to 0, below 0x800.
    const bool shortest = !whole || (len == 3 ? cp >= 0x800 : len == 4 ? cp >= 0x10000 : true);
    const bool in_range = !whole || (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
    if (whole && shortest && in_range) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One replacement per maximal invalid prefix, as decoders commonly do.
      out += kReplacement;
      // E2 82 41 gives one replacement for E2 82, then "A". The surrogate ED A0 80 advances one
      // byte at a time and gives three.
      i += (whole && (!shortest || !in_range)) ? 1 : got;
    }
  }
  return out;
}

}  // namespace parlova
