#pragma once
// Reading a whole regular file of bounded size. The path is examined before anything is
// opened, so a pipe or a device is never even opened; the file is opened without waiting
// (a pipe put in its place since never blocks the read) and checked to be the very file
// examined; no more than the limit is ever held, however much the file grew meanwhile.
//
//   std::string text = read_regular_file(path, 256 * 1024);
//
// Failures throw FileReadError, whose `fault` says what was wrong, so that a caller can put
// it in its own words; what() says it in plain words ("the file does not exist").

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace parlova {

enum class FileFault {
  Missing,     // nothing at the path (or a folder on the way is missing)
  Folder,      // a folder
  NotRegular,  // a pipe, a device, a socket, or a link where links are not followed
  TooLarge,    // more bytes than the limit
  Changed,     // another file took the path's place between the look and the opening
  System,      // the system refused (no permission, a read error, ...): see `err`
};

class FileReadError : public std::runtime_error {
 public:
  FileReadError(FileFault fault, int err, std::uint64_t size, const std::string& text)
      : std::runtime_error(text), fault(fault), err(err), size(size) {}
  FileFault fault;
  int err;             // the errno behind Missing and System; 0 otherwise
  std::uint64_t size;  // for TooLarge: the size seen (at least limit + 1)
};

struct FileReadOptions {
  // Follows a link at the path itself (folders on the way are always followed).
  bool follow_links = true;
  // Further checks of the opened file before a byte is read (whose file it is, where it
  // lies); throw to refuse it.
  std::function<void(int fd)> check_opened = {};
};

// The file's whole content, at most `limit` bytes. Throws FileReadError, or what
// `check_opened` throws.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                              const FileReadOptions& options = {});

}  // namespace parlova
