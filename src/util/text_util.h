#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace parlova {

bool is_valid_utf8(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends. Expects valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` code points of a valid UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count);

std::string ascii_lowercase(std::string_view text);

}  // namespace parlova
