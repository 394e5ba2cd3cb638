#pragma once
#include <filesystem>
#include <optional>

namespace parlova::platform {

// Start at login through an XDG autostart entry for the current user. The entry runs the
// given executable with no extra arguments and, when given, shows the icon file `icon`.
void set_autostart(bool enabled, const std::filesystem::path& executable,
                   const std::optional<std::filesystem::path>& icon = std::nullopt);
std::filesystem::path autostart_entry_path();

}  // namespace parlova::platform
