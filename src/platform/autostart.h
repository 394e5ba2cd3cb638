#pragma once
#include <filesystem>

namespace parlova::platform {

// Start at login through an XDG autostart entry for the current user. The entry runs the
// given executable with no extra arguments.
void set_autostart(bool enabled, const std::filesystem::path& executable);
std::filesystem::path autostart_entry_path();

}  // namespace parlova::platform
