#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlova::platform {

// Starts a program with its arguments as a list (no shell parses them) and does not wait
// for it; the child is reaped in the background. Throws std::runtime_error when it cannot
// be started.
void spawn_detached(const std::vector<std::string>& argv);
// The same, with variables added to (or replacing those of) this process's environment; the
// child inherits no file descriptor beyond its standard streams.
void spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_env);

// Set for a copy of the program started by an update: the id of the process it replaces.
inline constexpr const char* kRestartAfterVariable = "PARLOVA_RESTART_AFTER";

// When this process was started by an update, waits (at most `limit`) until the copy that
// started it has ended, so that its lock, port and files are free; removes the variable so
// the program's own children do not see it. Returns at once otherwise.
void wait_for_restarted_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The program's full path when it is on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The running executable's own path.
std::filesystem::path current_executable();

}  // namespace parlova::platform
