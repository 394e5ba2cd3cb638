#pragma once
#include <filesystem>
#include <optional>

namespace parlova::platform {

// The user's profile folder ($HOME); nothing when it cannot be found.
std::optional<std::filesystem::path> profile_dir();
// Per-user settings ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> local_app_data_dir();
// Per-user data ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user runtime files: $XDG_RUNTIME_DIR, else a folder in the temporary folder that
// this function does not create (platform::instance_dir creates and checks it).
std::filesystem::path runtime_dir();
std::filesystem::path temp_dir();

// $HOME/Parlova: the database and the recordings live here.
std::optional<std::filesystem::path> parlova_home();
// $HOME/Parlova/Recordings: every recording's audio file, named by the recording id.
std::optional<std::filesystem::path> recordings_dir();

}  // namespace parlova::platform
