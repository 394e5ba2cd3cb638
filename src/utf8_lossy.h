#pragma once
#include <string>
#include <string_view>

namespace parlova {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it can go into JSON.
std::string utf8_lossy(std::string_view bytes);

}  // namespace parlova
