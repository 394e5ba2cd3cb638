#pragma once
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace parlova {

// A private file of ours that is removed when its holder lets go of it.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Gives the file another name in the same folder, never over an existing file; it stays
  // ours to remove. Throws std::system_error.
  void rename(const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      throw std::system_error(errno, std::generic_category(), "rename " + path_.string());
    }
    path_ = to;
  }

 private:
  std::filesystem::path path_;
};

// Removes what a crash left in `dir`: every entry of ours (this user's, not a link) whose
// name starts with `prefix`, folders with what they hold. Errors are passed over.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace parlova
