/*
 * Reads a whole ordinary file into memory, up to a byte limit, and reports each failure as a
 * FileReadError with its kind. The path is examined first, then opened, and the descriptor is
 * compared with what was examined, so a file swapped in between is noticed before any content is
 * read.
 */
#include "util/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parlova {
namespace {

// Uses a larger unit only when it divides evenly: 2048 gives "2 KiB", 1536 stays "1536 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// System is both a case of its own and the fallback after the switch; it needs `err` for its
// message.
[[noreturn]] void refuse(FileFault fault, int err = 0, std::uint64_t size = 0, std::uint64_t limit = 0) {
  switch (fault) {
    case FileFault::Missing: throw FileReadError(fault, err, 0, "the file does not exist");
    case FileFault::Folder: throw FileReadError(fault, 0, 0, "this is a folder, not a file");
    case FileFault::NotRegular: throw FileReadError(fault, 0, 0, "this is not an ordinary file");
    case FileFault::TooLarge:
      throw FileReadError(fault, 0, size, "the file is larger than the limit of " + size_text(limit));
    case FileFault::Changed: throw FileReadError(fault, 0, 0, "the file was replaced while it was being opened");
    case FileFault::System: break;
  }
  throw FileReadError(FileFault::System, err, 0, std::string("the file could not be read: ") + std::strerror(err));
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit, const FileReadOptions& options) {
  struct stat seen {};
  if ((options.follow_links ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen)) != 0) {
    // errno is saved at once, since later calls may overwrite it. ENOTDIR counts as missing: a
    // parent in the path is not a folder.
    const int err = errno;
    refuse(err == ENOENT || err == ENOTDIR ? FileFault::Missing : FileFault::System, err);
  }
  if (S_ISDIR(seen.st_mode)) refuse(FileFault::Folder);
  if (!S_ISREG(seen.st_mode)) refuse(FileFault::NotRegular);
  const auto seen_size = static_cast<std::uint64_t>(seen.st_size);
  if (seen_size > limit) refuse(FileFault::TooLarge, 0, seen_size, limit);

  // O_NONBLOCK keeps open from hanging if a pipe has taken the file's place, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // A link put where a file was examined.
    if (err == ELOOP && !options.follow_links) refuse(FileFault::Changed);
    // The file existed a moment ago, so ENOENT now means it was removed or replaced.
    refuse(err == ENOENT ? FileFault::Changed : FileFault::System, err);
  }
  Descriptor open_file{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) refuse(FileFault::System, errno);
  // Device and inode together identify a file, so a different file under the same name is caught.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) refuse(FileFault::Changed);
  if (options.check_opened) options.check_opened(fd);

  // One byte more than the limit tells a file that grew since it was examined.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(opened.st_size), limit)));
  char buf[1 << 16];
  for (;;) {
    // With a limit of 10 and 10 bytes held, one more byte is requested: end of file accepts the
    // content, a byte refuses it.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - bytes.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(FileFault::System, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      refuse(FileFault::TooLarge, 0, std::max<std::uint64_t>(bytes.size(), static_cast<std::uint64_t>(opened.st_size)), limit);
    }
  }
  return bytes;
}

}  // namespace parlova
