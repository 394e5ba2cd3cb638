/*
 * Ties a linked folder to the Morvane project around it and decides whether that project's scripts
 * may be run. resolve_wiki_project comes first and yields the canonical paths that the path
 * checks, the fingerprint and the trust functions work from. Trust is a stored fingerprint:
 * trust_wiki_project saves one under the launcher's path, and require_wiki_trust compares it with
 * one freshly computed from disk, so a change the fingerprint covers withdraws trust. The store is
 * read and replaced under one process-wide mutex. Page paths named by the server go through
 * check_returned_path, which resolves them on disk before comparing folders.
 */
#include "ai/wiki/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "storage/settings.h"
#include "util/json.h"
#include "util/sha256.h"

namespace parlova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncher = "scripts/morvane/launch-plugin.mjs";

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// Symbolic links are followed, so a link to a regular file counts as one.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// There is no fallback value: a path that cannot be resolved throws, with the system's reason
// after `prefix`. The result holds no symbolic links and no "..", which path_within needs from its
// callers.
fs::path canonical_or(const fs::path& p, const std::string& prefix) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) throw WikiError(prefix + ec.message());
  return c;
}

}  // namespace

// Compares spelling only and does not touch the disk, so a link or ".." must be resolved
// beforehand. Against the folder /p/wiki, the path /p/wiki/a matches, while /p/wiki2 fails on its
// last component although the text starts the same.
bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

WikiProjectPaths resolve_wiki_project(const fs::path& linked_folder) {
  // Only the folder's own entry is checked: a link there could be swapped for another
  // target between this check and the server's start.
  struct stat st {};
  // lstat reports on the link itself, where stat would follow it and S_ISLNK could not be true.
  // This has to come before canonical_or, which resolves the link away.
  if (::lstat(linked_folder.c_str(), &st) != 0) {
    throw WikiError(std::string("Could not inspect the linked folder: ") + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    throw WikiError("The linked folder is a symbolic link; Morvane is not started from a replaceable path");
  }
  WikiProjectPaths out;
  out.linked_folder = canonical_or(linked_folder, "Could not resolve the linked folder: ");
  if (!is_dir(out.linked_folder)) throw WikiError("The linked folder is not a directory");

  fs::path root;
  // Climbs to the nearest ancestor that holds both markers: for /p/wiki/topic it tries that
  // folder, /p/wiki and then /p. At the filesystem root parent_path returns the same path, which
  // ends the loop.
  for (fs::path dir = out.linked_folder;; dir = dir.parent_path()) {
    if (is_regular(dir / ".substrate.json") && is_dir(dir / "wiki")) {
      root = dir;
      break;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  if (root.empty()) throw WikiError("No Morvane project with .substrate.json and wiki/ was found");
  out.root = canonical_or(root, "");
  out.wiki_dir = canonical_or(out.root / "wiki", "");
  // The climb starts at the linked folder itself, so linking /p finds /p as the root; it lies
  // above /p/wiki and is refused here.
  if (!path_within(out.linked_folder, out.wiki_dir)) {
    throw WikiError("The linked folder is outside the Morvane project's wiki/");
  }
  std::error_code ec;
  out.launcher = fs::canonical(out.root / kLauncher, ec);
  if (ec) throw WikiError("scripts/morvane/launch-plugin.mjs is missing from the Morvane project");
  // The launcher is canonical by now, so a link under scripts/ that leads out of the project shows
  // its real target and is refused.
  if (!path_within(out.launcher, out.root) || !is_regular(out.launcher)) {
    throw WikiError("The Morvane launcher points outside the project");
  }
  return out;
}

std::string normalize_wiki_relpath(const std::string& page) {
  std::string p = page;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const WikiError outside("Morvane returned a path outside wiki/");
  if (!p.empty() && p[0] == '/') throw outside;
  // A drive prefix ("C:", "C:/") would name another volume on Windows.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) throw outside;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    std::string_view part(p.data() + start, (end == std::string::npos ? p.size() : end) - start);
    // Whole parts are compared, so "a/../b" is refused while a name like "v1..v2.md" passes.
    // Backslashes were turned into slashes above, so they separate parts here too.
    if (part == "..") throw outside;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  return p;
}

// The text checks cannot see a symbolic link below wiki/, so the joined path is resolved on disk
// and the result compared. What comes back is the target's path: if a.md links to b/c.md, "a.md"
// returns "b/c.md", provided that lies in the linked folder.
std::string check_returned_path(const std::string& page, const WikiProjectPaths& paths) {
  std::string rel = normalize_wiki_relpath(page);
  std::error_code ec;
  auto canonical = fs::canonical(paths.wiki_dir / rel, ec);
  if (ec) throw WikiError("Morvane returned a path that does not exist inside wiki/");
  if (!path_within(canonical, paths.linked_folder)) throw WikiError("Morvane returned a path outside the linked folder");
  if (!path_within(canonical, paths.wiki_dir)) throw WikiError("Morvane returned a path outside wiki/");
  std::string out = canonical.lexically_relative(paths.wiki_dir).generic_string();
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& s = path.native();
  // The longer prefix is tested first because the shorter one matches it too. \\?\UNC\srv\share
  // becomes \\srv\share, and \\?\C:\x becomes C:\x.
  if (s.rfind(R"(\\?\UNC\)", 0) == 0) return fs::path("\\\\" + s.substr(8));
  if (s.rfind(R"(\\?\)", 0) == 0) return fs::path(s.substr(4));
  return path;
}

// ---- trust ----

namespace {

std::mutex& trust_mutex() {
  static std::mutex m;
  return m;
}

// Gives the map from launcher path to fingerprint, empty when there is no store yet. It takes no
// lock: callers hold trust_mutex, which is not recursive.
Json read_trust(const fs::path& store) {
  std::ifstream in(store, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    Json j = parse_json(ss.str());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  // An unreadable store trusts nothing; the user is asked again.
  return Json::object();
}

}  // namespace

fs::path wiki_trust_store_path() { return app_data_dir() / "wikiTrust.json"; }

namespace {

constexpr std::size_t kFingerprintMaxEntries = 2000;
constexpr std::uintmax_t kFingerprintMaxBytes = 64ull * 1024 * 1024;

void hash_file(Sha256& h, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    h.update("unreadable\n");
    return;
  }
  // The last, short block makes read() fail although bytes arrived; testing gcount keeps them in
  // the digest. A 10000-byte file is hashed as 8192 and then 1808 bytes.
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) h.update(buf, static_cast<std::size_t>(in.gcount()));
}

// One line per entry (label, kind, size, and the content's digest while the byte budget
// lasts); past the budgets only sizes and times, then only the count of what is left.
void fingerprint_folder(Sha256& h, const fs::path& folder, const std::string& label, std::size_t& entries,
                        std::uintmax_t& bytes) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    h.update(label + " absent\n");
    return;
  }
  std::vector<fs::path> found;
  std::size_t skipped = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (found.size() >= kFingerprintMaxEntries) {
      ++skipped;
      continue;
    }
    found.push_back(it->path());
  }
  // Directory iteration has no specified order, so without the sort an unchanged folder could give
  // a different digest.
  std::sort(found.begin(), found.end());
  for (const auto& p : found) {
    std::string line = label + "/" + p.lexically_relative(folder).generic_string();
    std::error_code e;
    auto link = fs::symlink_status(p, e);
    // The link's target is part of the line, so pointing it elsewhere changes the fingerprint even
    // when the new file has the same content.
    if (fs::is_symlink(link)) line += " -> " + fs::read_symlink(p, e).string();
    if (fs::is_directory(p, e)) {
      h.update(line + " dir\n");
      continue;
    }
    auto size = fs::file_size(p, e);
    if (e) {
      h.update(line + " other\n");
      continue;
    }
    line += " " + std::to_string(size);
    // A file that does not fit leaves `bytes` as it was, so smaller ones after it may still be
    // hashed: with 60 MiB used, a 5 MiB file gets only size and time, and a following 2 MiB file
    // is read. Folders do not count towards `entries` here.
    if (++entries <= kFingerprintMaxEntries && bytes + size <= kFingerprintMaxBytes) {
      bytes += size;
      h.update(line + " ");
      hash_file(h, p);
      h.update("\n");
    } else {
      auto when = fs::last_write_time(p, e).time_since_epoch().count();
      h.update(line + " t" + std::to_string(when) + "\n");
    }
  }
  if (skipped) h.update(label + " +" + std::to_string(skipped) + "\n");
}

}  // namespace

std::string wiki_fingerprint(const WikiProjectPaths& paths) {
  if (!is_regular(paths.launcher)) throw WikiError("scripts/morvane/launch-plugin.mjs is missing from the Morvane project");
  Sha256 h;
  // This line is part of the digest; changing it makes every stored fingerprint stale, so each
  // project has to be trusted again.
  h.update("parlova wiki fingerprint 2\n");
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;
  // The launcher first, whole, whatever the budgets.
  h.update("launcher ");
  hash_file(h, paths.launcher);
  h.update("\n");
  // Both folders draw on the same `entries` and `bytes`, so a large launcher folder leaves less
  // for mcp/.
  fingerprint_folder(h, paths.launcher.parent_path(), "launcher-dir", entries, bytes);
  fingerprint_folder(h, paths.root / "mcp", "mcp", entries, bytes);
  return h.finish_hex();
}

std::string short_fingerprint(const std::string& fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < 16 && i < fingerprint.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += fingerprint[i];
  }
  return out;
}

std::vector<std::string> wiki_server_command(const WikiProjectPaths& paths, const fs::path& node) {
  return {node.string(), strip_verbatim_prefix(paths.launcher).string(), "mcp/server.js"};
}

std::string quote_for_shell(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("_./:=@%+,-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return word;
  // Inside single quotes nothing is special but the quote itself: it ends the quoted run,
  // is written escaped, and a new run begins.
  std::string out = "'";
  // "it's" becomes 'it'\''s', and an empty word becomes '' so that it still counts as an argument.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string wiki_server_command_line(const WikiProjectPaths& paths, const fs::path& node) {
  std::string line;
  for (const auto& word : wiki_server_command(paths, node)) line += (line.empty() ? "" : " ") + quote_for_shell(word);
  return line;
}

// Recomputes the fingerprint from disk on a match of the launcher's path. No entry, a value that
// is not a string and a launcher that is gone all mean untrusted rather than an error.
bool wiki_project_trusted(const WikiProjectPaths& paths, const fs::path& store) {
  std::lock_guard g(trust_mutex());
  Json trust = read_trust(store);
  auto it = trust.find(paths.launcher.string());
  if (it == trust.end() || !it->is_string()) return false;
  try {
    return it->get<std::string>() == wiki_fingerprint(paths);
  } catch (const WikiError&) {
    return false;
  }
}

void trust_wiki_project(const WikiProjectPaths& paths, const fs::path& store, const std::string& shown) {
  std::lock_guard g(trust_mutex());
  Json trust = read_trust(store);
  // The same value is compared with `shown` and then stored; computing it a second time for the
  // store could record a state nobody was shown.
  auto now = wiki_fingerprint(paths);
  if (!shown.empty() && shown != now) {
    throw WikiError("The Morvane project changed since it was shown; look at it again before trusting it");
  }
  trust[paths.launcher.string()] = now;
  std::error_code ec;
  fs::create_directories(store.parent_path(), ec);
  // The text goes to a neighbouring file that is then renamed over the store, so a reader sees the
  // old or the new content whole, and a failed write leaves the old store in place.
  fs::path tmp = store;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw WikiError(std::string("Could not save the trusted project: ") + std::strerror(errno));
  std::string text = to_json_pretty(trust);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is kept first because close and unlink may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw WikiError(std::string("Could not save the trusted project: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), store.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw WikiError(std::string("Could not save the trusted project: ") + std::strerror(err));
  }
}

void require_wiki_trust(const WikiProjectPaths& paths, const fs::path& store) {
  if (!wiki_project_trusted(paths, store)) {
    throw WikiError("The Morvane project at " + paths.root.string() +
                    " is not trusted yet, or its server changed since; trust it before its scripts are run");
  }
}

}  // namespace parlova
