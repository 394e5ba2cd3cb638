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

// Temporaries in a folder that other running copies of the program share (the system's
// temporary folder), where each copy sweeps at its start what a crashed or killed one left.
// A temporary made here is held under an exclusive flock for its whole life, and
// remove_leftovers takes only what it can lock itself: a copy that still runs keeps its
// own, and a holder that ends in any way (a crash, kill -9) lets go with its last
// descriptor. Temporaries that such a sweep looks at are made through these two classes
// only.

// A private file of ours (mode 0600), removed when its holder lets go of it.
class TempFile {
 public:
  // Creates "<dir>/<prefix>XXXXXX" (a unique name), empty, and holds it. Throws
  // std::system_error with the system's reason.
  static TempFile create(const std::filesystem::path& dir, std::string_view prefix);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // The file, open for reading and writing; it stays open (and the file held) until the
  // holder lets go. A descriptor duplicated from it shares the hold.
  int fd() const { return fd_; }
  // Gives the file another name, never over an existing file; it stays held and ours to
  // remove. Throws std::system_error.
  void rename(const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      throw std::system_error(errno, std::generic_category(), "rename " + path_.string());
    }
    path_ = to;
  }

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// A private folder of ours (mode 0700), held for its life and removed with what it holds
// when its holder lets go.
class TempFolder {
 public:
  // Creates `path`, which must not exist yet, and holds it. Throws std::system_error with
  // the system's reason.
  explicit TempFolder(std::filesystem::path path);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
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
// name starts with `prefix`, folders with what they hold, unless a running holder holds it
// (see TempFile). Errors are passed over.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace parlova
