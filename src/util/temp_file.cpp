#include "util/temp_file.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace parlova {

namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }
[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

constexpr std::size_t kUniqueSuffix = 6;  // mkstemp's XXXXXX

// Takes the hold on a temporary just made. Only a sweep can hold it already, and only for
// as long as it takes to remove it. 0, or the system's reason.
int hold(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the entry `fd` holds is still the one at `path`: a sweep that locked it between
// its creation and our hold has removed it.
bool still_there(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Each attempt lost only to a sweep in that instant; never more than one in practice.
constexpr int kCreateAttempts = 16;

}  // namespace

TempFile TempFile::create(const std::filesystem::path& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    std::string name = (dir / (std::string(prefix) + std::string(kUniqueSuffix, 'X'))).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) throw_errno(errno, "cannot create a file in " + dir.string());
    if (int err = hold(fd)) {
      ::unlink(name.c_str());
      ::close(fd);
      throw_errno(err, "cannot lock " + name);
    }
    if (still_there(fd, name)) return TempFile(name, fd);
    ::close(fd);
    if (attempt == kCreateAttempts) throw_errno(EAGAIN, "cannot keep a file in " + dir.string());
  }
}

TempFile::~TempFile() {
  // Removed while still held, so that no sweep ever takes a file a holder still has.
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

TempFolder::TempFolder(std::filesystem::path path) : path_(std::move(path)) {
  for (int attempt = 1;; ++attempt) {
    if (::mkdir(path_.c_str(), 0700) != 0) throw_errno(errno, "cannot create " + path_.string());
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno != ENOENT) {
      const int err = errno;
      ::rmdir(path_.c_str());
      throw_errno(err, "cannot open " + path_.string());
    }
    if (fd_ >= 0) {
      if (int err = hold(fd_)) {
        ::close(fd_);
        ::rmdir(path_.c_str());
        throw_errno(err, "cannot lock " + path_.string());
      }
      if (still_there(fd_, path_)) return;
      ::close(fd_);
      fd_ = -1;
    }
    if (attempt == kCreateAttempts) throw_errno(EAGAIN, "cannot keep " + path_.string());
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::close(fd_);
}

void replace_file_whole(const std::filesystem::path& file, std::string_view text) {
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::string tmp = (dir / ("." + file.filename().string() + "." + std::string(kUniqueSuffix, 'X'))).string();
  int fd = ::mkstemp(tmp.data());  // O_EXCL, mode 0600: nobody else ever sees the text
  if (fd < 0) throw_errno(errno);
  int err = 0;
  for (std::size_t done = 0; done < text.size() && !err;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw_errno(err);
  }
  // The rename itself reaches the disk only with its folder.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool is_replace_temporary(std::string_view name, std::string_view file_name) {
  return name.size() == 1 + file_name.size() + 1 + kUniqueSuffix && name[0] == '.' &&
         name.substr(1, file_name.size()) == file_name && name[1 + file_name.size()] == '.';
}

void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    // In a shared temporary folder, only what this user made is ours to remove.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // What a running holder holds stays. The lock is kept until the entry is gone, so that a
    // holder that made it this instant finds it removed and makes another.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    const int fd = ::open(it->path().c_str(), flags);
    // One we may not read was not made by a holder (they keep theirs readable): a leftover.
    if (fd < 0 && errno != EACCES) continue;
    if (fd >= 0) {
      struct stat opened {};
      if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
          ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
    }
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace parlova
