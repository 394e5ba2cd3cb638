#pragma once
// The program's log is what it writes on standard error. A window started from the desktop
// has no terminal to show it, so there everything written on standard error is also kept in a
// file, which the settings name: "$XDG_STATE_HOME/parlova/parlova.log" (~/.local/state by
// default). The file is kept under 8 MiB: past that it becomes "parlova.log.1" (the one before
// is dropped) and a new one starts.
#include <filesystem>
#include <optional>

namespace parlova::platform {

// Where the copy goes; nothing when there is no home folder.
std::optional<std::filesystem::path> log_file_path();

// From now on, copies standard error into the log file as well as to where it went before.
// Returns the file, or nothing when it could not be opened (standard error is then left as it
// was). Calling it again changes nothing. Lines written in the moment before the process ends
// without running its exit handlers may miss both.
std::optional<std::filesystem::path> copy_standard_error_to_log();

// The descriptor a started program gets as its standard error: where this one's went before
// the copy began (the pipe to the copy ends with this process), else STDERR_FILENO.
int standard_error_for_children();

// Ends the copy: what is still on its way reaches the file and standard error goes back to
// where it went before. Runs at a normal exit by itself; a process that ends without its
// exit handlers calls it first, or its last lines may be lost.
void finish_log_copy();

// The file standard error is being copied to, if it is.
std::optional<std::filesystem::path> log_copy_file();

}  // namespace parlova::platform
