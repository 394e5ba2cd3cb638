#pragma once
#include <filesystem>
#include <optional>

#include "util/json.h"

namespace parlova {

// $XDG_CONFIG_HOME/Parlova (the local application data folder); throws
// CommandError("Cannot find data dir"). Creates nothing.
std::filesystem::path app_data_dir();
// The same, created owner-only with any missing parents (the system's text on failure).
std::filesystem::path ensure_app_data_dir();

// The documents as JSON values, or their built-in defaults when the file does not exist.
// Throws CommandError (read, UTF-8 and JSON failures).
Json load_app_config();
Json load_transcription_config();
Json default_app_config();
Json default_transcription_config();

// Replace the document whole: written to a temporary file, flushed, renamed over the old
// one; saves of one document never overlap. Created readable by the owner only. An old
// document that cannot be read is first kept beside it as
// "<name>.unreadable-<UTC time>.json" (owner-only); its path is returned then.
std::optional<std::filesystem::path> save_app_config(const Json& config);
std::optional<std::filesystem::path> save_transcription_config(const Json& config);

// Removes the hidden temporary copies that a save cut short (a kill during the write) left
// in the settings folder; they may hold the user's keys. Run at start, before any save.
// Never fails.
void sweep_settings_leftovers();

// True only when appConfig's appearance.locale is exactly "es". Never fails.
bool tray_prefers_spanish();

}  // namespace parlova
