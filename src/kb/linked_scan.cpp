#include "kb/linked_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kSkippedFolders = {
    ".git", ".hg", ".svn", "node_modules", "dist", "build", ".next", ".nuxt", "target", ".cache", "__pycache__"};

bool skipped_folder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

struct Walk {
  std::string root;
  LinkedFolderScan scan;
};

void walk_directory(Walk& walk, const std::string& dir, bool is_root) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    // A subfolder that cannot be listed is passed over as one counted entry; only the root's
    // own listing failing fails the scan.
    if (is_root) fail(os_error_text(errno));
    ++walk.scan.skipped;
    return;
  }
  int fd = ::dirfd(listing);
  std::vector<std::string> subdirs;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) ++walk.scan.skipped;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_LNK || type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) continue;
    if (type == DT_DIR) {
      if (!skipped_folder(lossy_utf8(name))) subdirs.emplace_back(name);
      continue;
    }
    // A file of a kind that is never listed costs no attribute read.
    if (type == DT_REG && !is_supported_linked_file(name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++walk.scan.skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!skipped_folder(lossy_utf8(name))) subdirs.emplace_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_supported_linked_file(name)) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kLinkedFileLimit) {
      ++walk.scan.skipped;
      continue;
    }
    // The root is canonical and no link is followed on the way down, so the joined path is
    // already the file's canonical path.
    std::string path = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
    walk.scan.files.push_back(
        {fs::path(std::move(path)), static_cast<std::uint64_t>(st.st_size),
         modified_nanos_of(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec))});
  }
  ::closedir(listing);
  for (const auto& sub : subdirs) walk_directory(walk, dir == "/" ? "/" + sub : dir + "/" + sub, false);
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

std::string normalize_path_text(std::string_view path) {
  std::string out = is_absolute(path) ? "/" : "";
  bool first = true;
  for (auto part : components(path)) {
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

bool paths_equal_normalized(std::string_view a, std::string_view b) {
  return normalize_path_text(a) == normalize_path_text(b);
}

bool path_is_within(std::string_view path, std::string_view root) {
  if (is_absolute(path) != is_absolute(root)) return false;
  auto p = components(path);
  auto r = components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool paths_overlap(std::string_view a, std::string_view b) { return path_is_within(a, b) || path_is_within(b, a); }

fs::path canonical_path(const fs::path& p) {
  if (p.empty()) fail(os_error_text(ENOENT));
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) fail(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool same_file_path(const std::string& a, const std::string& b) {
  try {
    return canonical_path(a) == canonical_path(b);
  } catch (const CommandError&) {
    // A file that no longer exists is compared as written.
    return paths_equal_normalized(a, b);
  }
}

bool is_supported_linked_file(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = ascii_lowercase(file_name.substr(dot + 1));
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "pdf";
}

std::int64_t modified_nanos_of(std::int64_t seconds, std::int64_t nanos) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0) return 0;
  if (seconds > (kMax - nanos) / 1'000'000'000) return kMax;
  std::int64_t v = seconds * 1'000'000'000 + nanos;
  return v < 0 ? 0 : v;
}

bool path_components_less(std::string_view a, std::string_view b) {
  // "/" ranks below every byte a name can hold, which is the order by whole components.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

LinkedFolderScan scan_linked_root(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) fail(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) fail("linked root was replaced by a symlink or junction");
  fs::path canonical = canonical_path(root);
  if (!paths_equal_normalized(root.native(), canonical.native())) {
    fail("linked root no longer resolves to its registered path");
  }
  if (::stat(canonical.c_str(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) fail("linked source is not a directory");

  Walk walk;
  walk.root = canonical.native();
  walk_directory(walk, walk.root, true);
  std::stable_sort(walk.scan.files.begin(), walk.scan.files.end(),
                   [](const LinkedSourceFile& a, const LinkedSourceFile& b) {
                     return path_components_less(a.path.native(), b.path.native());
                   });
  return std::move(walk.scan);
}

}  // namespace parlova::kb
