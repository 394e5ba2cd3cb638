/*
 * Replaces an installed program folder with the content of a gzip-compressed tar held in memory.
 * install_archive checks the current folder, makes a staging folder beside it, unpacks there,
 * checks the result and then swaps the two folders, so a refusal before the swap leaves the
 * installed copy as it was. Unpacking walks folders by descriptor, one component at a time, and
 * tests the links after the last entry. Refusals are thrown as PackageError.
 */
#include "updates/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "util/staged_tree.h"

namespace parlova::update_package {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& why) { throw PackageError(why); }

[[noreturn]] void refuse_errno(const std::string& what) { throw PackageError(what + ": " + std::strerror(errno)); }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

// The components of an entry's path; "." and empty components fall away.
std::vector<std::string> safe_components(std::string_view path) {
  if (path.empty()) refuse("the archive has an entry without a name");
  if (path.front() == '/') refuse("the archive entry " + in_quotes(path) + " has an absolute path");
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a trailing slash start equals the size and yields an empty part, so "a//./b/" gives {a,
  // b}. A ".." is refused even where it would stay inside, as in "a/../b".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") refuse("the archive entry " + in_quotes(path) + " leaves its folder");
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& comps, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += comps[i];
  }
  return s;
}

// Opens the folder made of the first `n` components below `root`, creating what is missing;
// never follows a link, so nothing is ever written outside `root`.
UniqueFd open_folder(int root, const std::vector<std::string>& comps, std::size_t n) {
  // A duplicate, because cur is closed as the walk moves down while root must stay open for later
  // entries.
  UniqueFd cur(::dup(root));
  if (cur.get() < 0) refuse_errno("cannot open the unpack folder");
  for (std::size_t i = 0; i < n; ++i) {
    // O_NOFOLLOW covers just the last component of a path, so each component is opened by itself,
    // relative to the folder before it.
    int fd = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because the folder may have appeared since the first try; the second
      // openat still rejects a link or a file.
      if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
        refuse_errno("cannot create " + in_quotes(joined(comps, i + 1)));
      }
      fd = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        refuse("the archive entry " + in_quotes(joined(comps, comps.size())) + " goes through a link or a file");
      }
      refuse_errno("cannot open " + in_quotes(joined(comps, i + 1)));
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

struct LinkEntry {
  std::vector<std::string> comps;
  std::string target;
};

// write() may take fewer bytes than asked: if it takes 4 of 10, the next round offers the other 6.
// A call interrupted by a signal is repeated.
void write_all(int fd, const unsigned char* data, std::size_t n, const std::string& name) {
  while (n > 0) {
    auto w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      refuse_errno("cannot write " + in_quotes(name));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// libarchive, reading from memory, released on every way out.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a) archive_read_free(a);
  }
  [[noreturn]] void refuse_with(const std::string& what) const {
    const char* why = a ? archive_error_string(a) : nullptr;
    refuse(what + (why ? ": " + std::string(why) : ""));
  }
};

const char* kind_of(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a named pipe";
    case AE_IFSOCK: return "a socket";
    default: return "an entry of an unknown kind";
  }
}

}  // namespace

// Unpacks into dest, which must already exist and not be a link. Content written before a refusal
// stays there, and removing it is up to the caller.
void unpack_tar_gz(std::string_view archive_bytes, const fs::path& dest, const UnpackLimits& limits) {
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) refuse_errno("cannot open " + in_quotes(dest.string()));

  // Only a gzip-compressed tar (ustar, pax or GNU) is a package; anything else is refused.
  ArchiveReader reader;
  if (!reader.a) refuse("the archive reader cannot start");
  archive* a = reader.a;
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    reader.refuse_with("the archive is not a gzip-compressed tar archive");
  }

  std::vector<LinkEntry> links;
  std::uint64_t entries = 0, bytes = 0;
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings too: a package that cannot be read exactly is not installed.
    if (rc != ARCHIVE_OK) reader.refuse_with("the archive is damaged");
    // Known once the first header is read. libarchive also takes unfiltered input, so a plain tar
    // gets past the opening calls and is caught here.
    if (first && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) refuse("the archive is not gzip-compressed");
    if (++entries > limits.max_entries) refuse("the archive has too many entries");

    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) refuse("the archive has an entry whose name cannot be read");
    std::string path = raw_path;
    auto comps = safe_components(path);
    const auto type = archive_entry_filetype(entry);
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry));

    // Tested before the type, because libarchive reports a hard link through this field while its
    // type may look like a regular file.
    if (archive_entry_hardlink(entry)) {
      refuse("the archive entry " + in_quotes(path) + " is a hard link, which a package may not hold");
    }
    // An entry such as "./" names dest itself; it is skipped, so its mode is not applied.
    if (comps.empty()) {
      if (type != AE_IFDIR) refuse("the archive has an entry without a name");
      continue;
    }
    const std::string& last = comps.back();

    if (type == AE_IFREG) {
      // The loop below writes blocks one after another without using offset, so the holes of a
      // sparse file would be lost and later data would land too early.
      if (archive_entry_sparse_count(entry) > 0) refuse("the archive holds a sparse file");
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      // A second file entry with the same name replaces the first through O_TRUNC. A new file is
      // open to its owner alone until its data is complete.
      UniqueFd out(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) {
        if (errno == ELOOP) refuse("the archive entry " + in_quotes(path) + " would write through a link");
        refuse_errno("cannot create " + in_quotes(path));
      }
      // Counted as the data arrives, so a header that understates the size changes nothing.
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) reader.refuse_with("the archive entry " + in_quotes(path) + " cannot be read");
        // bytes never exceeds max_bytes, so the subtraction cannot wrap: with a limit of 100 and
        // 70 written, a block of 31 is refused.
        if (size > limits.max_bytes - bytes) refuse("the archive unpacks to more than the limit");
        bytes += size;
        write_all(out.get(), static_cast<const unsigned char*>(block), size, path);
      }
      // Drops set-id bits and write access for group and others, and keeps the owner able to read
      // and write: 04777 becomes 0755 and 0444 becomes 0644. Unlike the mode given to openat, this
      // one is not cut by the umask.
      if (::fchmod(out.get(), (mode & 0755) | 0600) != 0) refuse_errno("cannot set the mode of " + in_quotes(path));
      if (::fsync(out.get()) != 0) refuse_errno("cannot write " + in_quotes(path));
    } else if (type == AE_IFDIR) {
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      if (::mkdirat(parent.get(), last.c_str(), 0755) != 0 && errno != EEXIST) {
        refuse_errno("cannot create " + in_quotes(path));
      }
      // mkdirat reports EEXIST for a folder, a file or a link alike; this open tells them apart.
      UniqueFd dir(::openat(parent.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) refuse("the archive entry " + in_quotes(path) + " is a folder over a file or link");
      // The owner keeps full access, so later entries can be created inside: 0555 becomes 0755.
      if (::fchmod(dir.get(), (mode & 0755) | 0700) != 0) refuse_errno("cannot set the mode of " + in_quotes(path));
    } else if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(entry);
      std::string link = raw_target ? raw_target : "";
      // A relative target may still climb with ".."; that is judged by the check after the loop.
      if (link.empty() || link.front() == '/') {
        refuse("the archive link " + in_quotes(path) + " points outside its folder");
      }
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      if (::symlinkat(link.c_str(), parent.get(), last.c_str()) != 0) {
        if (errno == EEXIST) refuse("the archive has " + in_quotes(path) + " twice");
        refuse_errno("cannot create the link " + in_quotes(path));
      }
      links.push_back({comps, link});
    } else {
      refuse("the archive entry " + in_quotes(path) + " is " + kind_of(type) + ", which a package may not hold");
    }
  }

  // Checked once everything exists, so a later entry cannot turn an accepted link outward.
  for (const auto& link : links) {
    try {
      check_link_stays_inside(root.get(), link.comps, link.target);
    } catch (const LinkError& e) {
      refuse(std::string("the archive's ") + e.what());
    } catch (const std::system_error& e) {
      refuse(e.what());
    }
  }
}

void swap_directories(const fs::path& fresh, const fs::path& current, bool atomic_exchange) {
  try {
    // The qualified name matters: unqualified, the call would find this function and recurse.
    parlova::swap_directories(fresh, current, atomic_exchange);
  } catch (const std::system_error& e) {
    refuse(e.what());
  }
}

void install_archive(std::string_view archive, const fs::path& install_dir, std::string_view program_name) {
  std::error_code ec;
  // Links in the path are resolved first, so the real folder is swapped and the staging folder is
  // made beside it, not beside a link.
  auto dir = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(dir)) refuse("the program folder " + in_quotes(install_dir.string()) + " is missing");
  if (!fs::is_regular_file(fs::symlink_status(dir / kInstallMarker))) {
    refuse("the program folder " + in_quotes(dir.string()) + " is not an installed copy (no " + kInstallMarker + ")");
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) refuse_errno("cannot read " + in_quotes(dir.string()));

  // A sibling is normally on the same file system, where a folder can be renamed without copying.
  // For /opt/app the template is /opt/.app.update-XXXXXX, and mkdtemp replaces the six X's in
  // place.
  std::string staging = (dir.parent_path() / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(staging.data())) refuse_errno("cannot create a folder beside " + in_quotes(dir.string()));
  // Whatever ends up in the staging folder, the partial new content or the old program after
  // the swap, is removed on the way out.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
      if (ignored) std::fprintf(stderr, "[updates] could not remove %s\n", path.c_str());
    }
  } cleanup{staging};

  // mkdtemp makes the folder with mode 0700; it takes over the mode of the old program folder,
  // less write access for group and others, so 0775 becomes 0755.
  if (::chmod(staging.c_str(), st.st_mode & 0755) != 0) refuse_errno("cannot prepare " + in_quotes(staging));
  unpack_tar_gz(archive, staging);
  if (!fs::is_regular_file(fs::symlink_status(fs::path(staging) / program_name))) {
    refuse("the package does not hold the program " + in_quotes(program_name));
  }
  auto marker = fs::path(staging) / kInstallMarker;
  // Without the marker the next install would refuse this folder, so it is added when the package
  // has none.
  if (!fs::exists(fs::symlink_status(marker))) {
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) refuse_errno("cannot mark the new program folder");
  } else if (!fs::is_regular_file(fs::symlink_status(marker))) {
    refuse(std::string("the package's ") + kInstallMarker + " is not a file");
  }

  // The last step that can refuse; it comes after all checks because cleanup then deletes the old
  // program.
  swap_directories(staging, dir);
  // Flushes the changed folder names to disk. A failure is ignored, since the swap has already
  // taken place.
  UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
}

fs::path running_program_dir() { return platform::current_executable().parent_path(); }

}  // namespace parlova::update_package
