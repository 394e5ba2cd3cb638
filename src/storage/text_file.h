#pragma once
// A text file the user chose, read for the page.
#include <cstdint>
#include <string>

namespace parlova {

inline constexpr std::uintmax_t kTextFileLimit = 262144;

// The whole file as UTF-8 text, at most kTextFileLimit bytes. Any path may be read, but only
// a regular file: a pipe or a device would block or never end. The file is examined before
// it is opened, so a device is never even opened, and the opened file is checked to be the
// one examined. The program's own key files (with every temporary or backup copy of one
// beside them) and /proc entries are refused. Throws CommandError with the reason.
std::string read_user_text_file(const std::string& path);

}  // namespace parlova
