#pragma once
// The disk side of a linked folder: how folder and file paths are compared, and the scan that
// proves a linked root is still the directory that was registered and lists the supported
// files below it. Nothing here touches the database or reads file contents.
//
// Paths compare by "/" components, byte for byte: on this platform two spellings that differ
// in letter case name two different folders, so no case folding is done anywhere.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace parlova::kb {

// Files taken from a linked folder are limited to 32 MiB; a file of exactly that size is taken.
inline constexpr std::uint64_t kLinkedFileLimit = 33554432;

// "<strerror> (os error N)", the form every operating-system failure is reported in.
std::string os_error_text(int err);

// A path as stored text: its bytes, with U+FFFD in place of anything that is not UTF-8.
std::string path_text(const std::filesystem::path& p);

// The path's components joined by single "/" (a leading "/" kept for absolute paths);
// empty and "." components are dropped. Two texts with the same normal form name the same
// path for the linked-folder rules.
std::string normalize_path_text(std::string_view path);
bool paths_equal_normalized(std::string_view a, std::string_view b);
// True when the paths are equal or one lies inside the other, by whole components, so
// "/a/notes" and "/a/notes-old" do not overlap.
bool paths_overlap(std::string_view a, std::string_view b);
// True when `path` is `root` or lies below it, by whole components.
bool path_is_within(std::string_view path, std::string_view root);
// Both paths canonicalised when both resolve, else compared as written.
bool same_file_path(const std::string& a, const std::string& b);

// The canonical form (every link resolved, absolute). Throws CommandError with the OS text.
std::filesystem::path canonical_path(const std::filesystem::path& p);

struct LinkedSourceFile {
  std::filesystem::path path;  // canonical
  std::uint64_t size = 0;
  std::int64_t modified_nanos = 0;
};

struct LinkedFolderScan {
  std::vector<LinkedSourceFile> files;  // sorted by path components
  std::uint64_t skipped = 0;            // entries passed over for a counted reason
  bool stopped = false;                 // the stop flag ended the scan: the listing is partial
};

// Markdown, text or PDF by the ASCII-lower-cased extension; a name without one is not.
bool is_supported_linked_file(std::string_view file_name);

// Nanoseconds since the Unix epoch; 0 before it, the largest 64-bit value past it.
std::int64_t modified_nanos_of(std::int64_t seconds, std::int64_t nanos);

// Orders paths component by component, each compared by code point (byte order of UTF-8),
// a path before the paths below it.
bool path_components_less(std::string_view a, std::string_view b);

// Checks the root (not a link, still canonical, a directory) and lists its supported files.
// Links are never followed; tool and build folders (".git", "node_modules", ...) and the
// system's own trees are not entered; only regular files are listed, so a pipe or a device is
// never opened; an entry that vanishes meanwhile is counted as skipped. Once `stop` is set the
// scan ends with `stopped`. Throws CommandError with the reason the root failed its check.
LinkedFolderScan scan_linked_root(const std::filesystem::path& root, const std::atomic<bool>* stop = nullptr);

}  // namespace parlova::kb
