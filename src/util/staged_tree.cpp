/*
 * Resolves symbolic links by hand, one path component at a time, and puts a prepared folder in the
 * place of another by renames. The search walks the tree and passes each link's path and text to
 * the resolver; a LinkError becomes the returned path, while system errors travel on to the
 * caller. The swap runs no link check itself, so a caller that needs one makes it beforehand.
 */
#include "util/staged_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace parlova {
namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

[[noreturn]] void system_error(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void check_link_stays_inside(int root_fd, const std::vector<std::string>& link, std::string_view target) {
  const std::string name = joined(link);
  // A relative target starts from the folder that holds the link: for a/b/l with the target ../c,
  // the position goes from a/b to a and then to a/c.
  std::vector<std::string> at(link.begin(), link.empty() ? link.end() : link.end() - 1);
  std::deque<std::string> todo;
  auto push_target = [&](std::string_view text) {
    if (text.empty() || text.front() == '/') throw LinkError("the link " + name + " points outside its folder");
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto slash = text.find('/', start);
      parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The target's parts go before what is still to be walked, because the rest of the path
    // continues from where the link leads: d/e met with f left gives d, e, f.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_target(target);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Links are expanded before this step, so ".." climbs from the real location and not from
      // the link's written path.
      if (at.empty()) throw LinkError("the link " + name + " points outside its folder");
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const std::string rel = joined(at);
    struct stat st {};
    // What does not exist (yet) cannot redirect the path.
    if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    // The link being checked is not counted, just those met on the way; the 41st ends the walk,
    // which a loop would otherwise keep going forever.
    if (++hops > 40) throw LinkError("the links at " + name + " form a loop");
    std::string next(PATH_MAX, '\0');
    const auto len = ::readlinkat(root_fd, rel.c_str(), next.data(), next.size());
    if (len < 0) system_error("cannot read the link " + rel);
    next.resize(static_cast<std::size_t>(len));
    // The link's own name is dropped, since its target is relative to the folder around it.
    at.pop_back();
    push_target(next);
  }
}

std::optional<fs::path> find_link_leaving(const fs::path& root) {
  // A root that is itself a link is refused here by O_NOFOLLOW.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) system_error("cannot open " + root.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};

  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw std::system_error(ec, "cannot list " + root.string());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::system_error(ec, "cannot list " + root.string());
    if (!it->is_symlink(ec)) continue;
    const fs::path rel = it->path().lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) throw std::system_error(ec, "cannot read the link " + rel.string());
    try {
      check_link_stays_inside(root_fd, parts, target.string());
    } catch (const LinkError&) {
      return rel;
    }
  }
  return std::nullopt;
}

void swap_directories(const fs::path& fresh, const fs::path& current, bool atomic_exchange) {
  // Onto nothing or an empty folder a plain rename replaces it in one step.
  if (::rename(fresh.c_str(), current.c_str()) == 0) return;
  // These two codes mean that the current folder has content; other errors are final.
  if (errno != ENOTEMPTY && errno != EEXIST) system_error("cannot move " + fresh.string() + " into place");
  if (atomic_exchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return;
    // These codes are taken to mean that an exchange is not supported, and lead on to the two
    // renames below.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) system_error("cannot swap in " + fresh.string());
  }
  // Renaming a folder onto an empty one replaces it, so the old content can park there.
  std::string parked = (current.parent_path() / ("." + current.filename().string() + ".old-XXXXXX")).string();
  // The parking folder is made beside the current one, and mkdtemp writes its unique name into the
  // string.
  if (!::mkdtemp(parked.data())) system_error("cannot prepare the swap");
  if (::rename(current.c_str(), parked.c_str()) != 0) {
    // The cleanup call may change errno, which system_error reads for its message.
    int e = errno;
    ::rmdir(parked.c_str());
    errno = e;
    system_error("cannot move the old " + current.string() + " aside");
  }
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    int e = errno;
    if (::rename(parked.c_str(), current.c_str()) != 0) {
      std::fprintf(stderr, "[staging] the old content could not be put back; it is in %s\n", parked.c_str());
    }
    errno = e;
    system_error("cannot move " + fresh.string() + " into place");
  }
  // The new content is already in place, so a failure here is reported but not thrown.
  if (::rename(parked.c_str(), fresh.c_str()) != 0) {
    std::fprintf(stderr, "[staging] the old content was left in %s\n", parked.c_str());
  }
}

}  // namespace parlova
