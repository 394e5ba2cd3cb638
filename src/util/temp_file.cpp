#include "util/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace parlova {

namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

constexpr std::size_t kUniqueSuffix = 6;  // mkstemp's XXXXXX

}  // namespace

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
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace parlova
