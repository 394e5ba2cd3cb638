/*
 * Compares paths as text and lists the supported files of a linked folder. The comparisons split
 * both paths into the same components, so repeated slashes and "." never matter, while ".." stays
 * a component like any other. The scan first proves the root, then hands callbacks to the tree
 * walk that choose folders and files, and sorts what they gathered. Failures of the root end in a
 * CommandError whose text other code matches word for word.
 */
#include "kb/linked_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"
#include "kb/tree_walk.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kSkippedFolders = {
    ".git", ".hg", ".svn", "node_modules", "dist", "build", ".next", ".nuxt", "target", ".cache", "__pycache__"};

bool skipped_folder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// The views point into the caller's text, which must outlive them. "/a//./b/" gives "a" and "b";
// the leading "/" is lost, so callers check for it themselves.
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
  // Components carry no leading "/", so without this "a/b" would count as lying below "/a".
  if (is_absolute(path) != is_absolute(root)) return false;
  auto p = components(path);
  auto r = components(root);
  // The size test comes first because std::equal reads as many components of the path as the root
  // has.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool paths_overlap(std::string_view a, std::string_view b) { return path_is_within(a, b) || path_is_within(b, a); }

fs::path canonical_path(const fs::path& p) {
  if (p.empty()) fail(os_error_text(ENOENT));
  // With a null buffer realpath allocates the result, which has to be freed here once it is
  // copied.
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
  // A leading dot marks a hidden file, not an extension, so ".md" is refused while "notes.MD" is
  // taken.
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = ascii_lowercase(file_name.substr(dot + 1));
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "pdf";
}

std::int64_t modified_nanos_of(std::int64_t seconds, std::int64_t nanos) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0) return 0;
  // Tested by division because the product itself could overflow: up to 9223372036 whole seconds
  // fit in 64 bits. 1 second and 5 nanoseconds give 1000000005.
  if (seconds > (kMax - nanos) / 1'000'000'000) return kMax;
  std::int64_t v = seconds * 1'000'000'000 + nanos;
  return v < 0 ? 0 : v;
}

bool path_components_less(std::string_view a, std::string_view b) {
  // "/" ranks below every byte a name can hold, which is the order by whole components.
  std::size_t n = std::min(a.size(), b.size());
  // "/a/z" sorts before "/a-b" although "-" is the smaller byte, so a folder's files stay
  // together. Bytes are compared unsigned, or names beyond ASCII would sort first where char is
  // signed.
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

LinkedFolderScan scan_linked_root(const fs::path& root, const std::atomic<bool>* stop) {
  struct stat st {};
  // lstat looks at the root itself; resolving it first would hide that it had become a link. The
  // canonical comparison below then catches a link higher up in the path.
  if (::lstat(root.c_str(), &st) != 0) fail(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) fail("linked root was replaced by a symlink or junction");
  fs::path canonical = canonical_path(root);
  if (!paths_equal_normalized(root.native(), canonical.native())) {
    fail("linked root no longer resolves to its registered path");
  }
  if (::stat(canonical.c_str(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) fail("linked source is not a directory");

  LinkedFolderScan scan;
  TreeWalk walk;
  walk.stop = stop;
  walk.enter = [](std::string_view name) { return !skipped_folder(lossy_utf8(name)); };
  walk.wanted = is_supported_linked_file;
  // The root is canonical and no link is followed on the way down, so a joined path is
  // already the file's canonical path.
  walk.found = [&scan](const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return false;  // a pipe or a device is never opened
    if (static_cast<std::uint64_t>(st.st_size) > kLinkedFileLimit) return true;
    scan.files.push_back({fs::path(path), static_cast<std::uint64_t>(st.st_size),
                          modified_nanos_of(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                            static_cast<std::int64_t>(st.st_mtim.tv_nsec))});
    return false;
  };
  auto stats = walk_tree(canonical.native(), walk);
  scan.skipped = stats.skipped;
  // A stopped scan lists just what it had reached, so a file absent from it is not proved gone.
  scan.stopped = stats.stopped;
  std::stable_sort(scan.files.begin(), scan.files.end(), [](const LinkedSourceFile& a, const LinkedSourceFile& b) {
    return path_components_less(a.path.native(), b.path.native());
  });
  return scan;
}

}  // namespace parlova::kb
