#pragma once
#include <string>
#include <string_view>

namespace parlova {

// A random (version 4) UUID from the system's generator, lower-case and hyphenated.
std::string new_uuid_v4();

// True for the 36-character lower-case hyphenated form ("8-4-4-4-12" hex digits) only.
bool is_canonical_uuid(std::string_view text);

}  // namespace parlova
