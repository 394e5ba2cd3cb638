#pragma once
// Folders that are filled beside their final place and then swapped in whole: the engine's
// runtime and the program's own install. What a staged folder holds is checked on disk,
// the way the system will later read it, before it takes the place of the old one.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlova {

// Why a link is refused: it points outside its folder, or the links form a loop.
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Follows the link whose path below the folder `root_fd` is `link` and whose text is
// `target` as the system would, through every link already on disk below that folder.
// Throws LinkError when a step climbs above the folder, a target is absolute, or more than
// 40 links are met; an OS error reading a link is thrown as std::system_error.
void check_link_stays_inside(int root_fd, const std::vector<std::string>& link, std::string_view target);

// Checks every symbolic link below `root` (links are listed, never followed): the path of
// the first one that leads outside, relative to `root`, or nothing when all stay inside.
std::optional<std::filesystem::path> find_link_leaving(const std::filesystem::path& root);

// Puts the complete folder `fresh` in the place of `current` with one rename (an exchange
// when `current` exists and is not empty); afterwards `fresh` names the old content, or no
// longer exists when there was none. With `atomic_exchange` false, or where the file system
// cannot exchange, two renames are used and the first is undone if the second fails.
// Throws std::system_error naming the step that failed.
void swap_directories(const std::filesystem::path& fresh, const std::filesystem::path& current,
                      bool atomic_exchange = true);

}  // namespace parlova
