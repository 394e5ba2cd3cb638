#pragma once
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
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

// Replaces `file` whole with `text`, so that a reader or a crash only ever meets the old
// content or the new: the text goes to a hidden temporary of a unique name beside it
// (".<name>.XXXXXX", readable by the owner alone from its creation), is flushed to disk and
// renamed over the file, and the folder is flushed. Throws std::system_error with the
// system's reason; a failed write removes its temporary. A kill leaves the temporary,
// which is_replace_temporary names for the start-up sweep.
void replace_file_whole(const std::filesystem::path& file, std::string_view text);

// Whether `name` is one that replace_file_whole gives its temporaries of the file `file_name`.
bool is_replace_temporary(std::string_view name, std::string_view file_name);

// Removes what a crash left in `dir`: every entry of ours (this user's, not a link) whose
// name starts with `prefix`, folders with what they hold. Errors are passed over.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace parlova
