#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace parlova::update_package {

// Why a package could not be unpacked or put in place; for diagnostics.
struct PackageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A folder holds an installed copy of the program only when it carries this file, so an
// update never swaps out a folder the program merely happens to run from (a build tree,
// /usr/bin).
inline constexpr const char* kInstallMarker = ".parlova-install";

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;  // sum of the files' sizes
  std::uint64_t max_entries = 100000;
};

// Unpacks a gzip-compressed tar archive (ustar, pax or GNU, read by libarchive) into `dest`,
// an existing empty folder. Only regular files, folders and symbolic links are accepted;
// an absolute path, a ".." component, a path through a link, a link resolving outside
// `dest`, a hard link, a device or pipe, or more entries or bytes than `limits` refuses the
// whole archive. On error `dest` may hold part of the content.
void unpack_tar_gz(std::string_view archive, const std::filesystem::path& dest, const UnpackLimits& limits = {});

// Replaces the program folder `install_dir` with the archive's content: unpacks beside it,
// checks that `program_name` is a regular file at the top of the package, then swaps the
// two folders with one rename and removes the old one. Before the swap nothing in
// `install_dir` is touched; after it the new content is complete.
void install_archive(std::string_view archive, const std::filesystem::path& install_dir,
                     std::string_view program_name);

// Puts the complete folder `fresh` in the place of `current`; afterwards `fresh` names the
// old content. With `atomic_exchange` false, or where the file system cannot exchange, two
// renames are used and the first is undone if the second fails.
void swap_directories(const std::filesystem::path& fresh, const std::filesystem::path& current,
                      bool atomic_exchange = true);

// The folder of the running executable.
std::filesystem::path running_program_dir();

}  // namespace parlova::update_package
