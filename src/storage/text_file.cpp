#include "storage/text_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "errors.h"
#include "storage/settings.h"
#include "util/bounded_read.h"
#include "util/text_util.h"

namespace parlova {

namespace {

// The key files of the settings folder and every copy of one: the hidden temporaries a save
// writes first, the fixed ".tmp" of earlier versions, an editor's backup. Any name that
// holds a key file's name counts, since a temporary is named after the file it replaces.
bool is_key_file_name(const std::string& name) {
  for (const char* key_file : {"api-keys.json", "device_token"}) {
    if (name.find(key_file) != std::string::npos) return true;
  }
  return false;
}

// The program's own secrets, which the page must never see although the user may open them:
// the key files in the settings folder with their copies, and the
// process's own /proc entries (its environment holds keys too). Judged on the opened file,
// so a link, a hard link or /proc/self/fd leads to the same refusal.
bool is_own_secret(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  if (fs.f_type == PROC_SUPER_MAGIC) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    if (ec || target.rfind("/proc/", 0) != 0) return true;
    const std::string owner = target.substr(6, target.find('/', 6) - 6);
    if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) return false;
    // Our own pid, or one of our threads' ids, which /proc also lists at the top.
    return owner == std::to_string(::getpid()) || std::filesystem::exists("/proc/self/task/" + owner, ec);
  }
  std::optional<std::filesystem::path> dir;
  try {
    dir = app_data_dir();
  } catch (const CommandError&) {
    return false;  // no settings folder: no key files
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_key_file_name(it->path().filename().string())) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

std::string read_user_text_file(const std::string& path) {
  std::string text;
  try {
    text = read_regular_file(path, kTextFileLimit, {.follow_links = true, .check_opened = [&](int fd) {
      if (is_own_secret(fd)) fail("access denied: " + path + " holds the program's own secrets");
    }});
  } catch (const FileReadError& e) {
    switch (e.fault) {
      case FileFault::Missing: fail("file does not exist");
      case FileFault::Folder: fail(std::strerror(EISDIR));
      case FileFault::NotRegular: fail("not a regular file: " + path);
      case FileFault::TooLarge: fail("file too large (" + std::to_string(e.size) + " bytes, max " + std::to_string(kTextFileLimit) + ")");
      case FileFault::Changed: fail("the file changed while it was opened: " + path);
      case FileFault::System: fail(std::strerror(e.err));
    }
  }
  if (!is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace parlova
