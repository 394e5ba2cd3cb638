#pragma once
#include <filesystem>

namespace parlova::testing {

// Converts the screen file an Xvfb server writes with -fbdir (XWD, 24-bit in 32-bit
// pixels) into a PNG a person can look at. Returns false when the file is not such a dump.
bool xwd_to_png(const std::filesystem::path& xwd, const std::filesystem::path& png);

}  // namespace parlova::testing
