#pragma once
#include <string_view>

namespace parlova {

// Whether a page in the given window may call the platform operation named
// "plugin:<group>|<operation>". Only the program's own windows are admitted, and only the
// operations the pages need; process execution and self-update among others are refused.
bool access_table_admits(std::string_view operation, std::string_view window);

bool is_known_window(std::string_view window);

}  // namespace parlova
