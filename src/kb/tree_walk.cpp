#include "kb/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "errors.h"
#include "kb/linked_scan.h"

namespace parlova::kb {

namespace {

// The system's own trees: their entries come and go by the thousand and hold no documents.
constexpr const char* kSystemTrees[] = {"/proc", "/sys", "/dev"};

struct Identity {
  dev_t dev;
  ino_t ino;
};

std::vector<Identity> system_tree_identities() {
  std::vector<Identity> out;
  for (const char* path : kSystemTrees) {
    struct stat st {};
    if (::stat(path, &st) == 0) out.push_back({st.st_dev, st.st_ino});
  }
  return out;
}

// Whether the root lies in one of the system's trees, however it was spelled.
bool root_in_system_tree(const std::string& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return false;
  std::string canonical(resolved);
  std::free(resolved);
  for (const char* tree : kSystemTrees) {
    if (path_is_within(canonical, tree)) return true;
  }
  return false;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

TreeWalkStats walk_tree(const std::string& root, const TreeWalk& walk) {
  TreeWalkStats stats;
  // Something below the root could not be listed or read (errno says why): a strict walk
  // ends there; otherwise it is passed over and counted.
  auto pass_over = [&](int err) {
    if (walk.strict) fail(os_error_text(err));
    ++stats.skipped;
  };
  auto stopped = [&] { return walk.stop && walk.stop->load(); };
  if (root_in_system_tree(root)) return stats;
  const auto system = system_tree_identities();

  std::vector<std::string> pending{root};
  bool at_root = true;
  while (!pending.empty()) {
    if (stopped()) {
      stats.stopped = true;
      return stats;
    }
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // A folder below the root is opened without following a link put in its place since it
    // was listed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (at_root) fail(os_error_text(errno));
      pass_over(errno);
      continue;
    }
    at_root = false;
    struct stat self {};
    if (::fstat(fd, &self) != 0) {
      const int err = errno;
      ::close(fd);
      pass_over(err);
      continue;
    }
    bool system_tree = false;
    for (const auto& id : system) system_tree = system_tree || (id.dev == self.st_dev && id.ino == self.st_ino);
    if (system_tree) {
      ::close(fd);
      continue;
    }
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int err = errno;
      ::close(fd);
      pass_over(err);
      continue;
    }
    ++stats.directories;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(listing);
      if (!entry) {
        if (errno != 0) {
          const int err = errno;
          if (walk.strict) ::closedir(listing);
          pass_over(err);
        }
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, entry->d_type);
    }
    if (walk.listed) walk.listed(dir);
    int dfd = ::dirfd(listing);
    for (const auto& [name, type] : entries) {
      if (stopped()) {
        ::closedir(listing);
        stats.stopped = true;
        return stats;
      }
      if (type == DT_LNK) continue;
      if (type == DT_DIR) {
        if (!walk.enter || walk.enter(name)) pending.push_back(join(dir, name));
        continue;
      }
      // A file of a kind that is never kept costs no attribute read.
      if (type != DT_UNKNOWN && walk.wanted && !walk.wanted(name)) continue;
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // gone since the listing, or not ours to read
        const int err = errno;
        if (walk.strict) ::closedir(listing);
        pass_over(err);
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!walk.enter || walk.enter(name)) pending.push_back(join(dir, name));
        continue;
      }
      if (walk.wanted && !walk.wanted(name)) continue;
      if (walk.found && walk.found(join(dir, name), st)) ++stats.skipped;
    }
    ::closedir(listing);
  }
  return stats;
}

}  // namespace parlova::kb
