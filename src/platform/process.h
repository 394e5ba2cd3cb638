#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlova::platform {

// Starts a program with its arguments as a list (no shell parses them) and does not wait
// for it; the child is reaped in the background. Throws std::runtime_error when it cannot
// be started.
void spawn_detached(const std::vector<std::string>& argv);

// The program's full path when it is on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The running executable's own path.
std::filesystem::path current_executable();

}  // namespace parlova::platform
