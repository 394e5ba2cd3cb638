#include "updates/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Inflates a gzip stream (several members allowed) and hands out exact byte counts.
class GzipReader {
 public:
  explicit GzipReader(std::string_view input) : rest_(input) {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) refuse("the decompressor cannot start");
  }
  ~GzipReader() { inflateEnd(&zs_); }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  void read_exact(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (ended_) refuse("the archive ends early");
      if (zs_.avail_in == 0 && !rest_.empty()) {
        auto piece = std::min<std::size_t>(rest_.size(), 1u << 30);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest_.data()));
        zs_.avail_in = static_cast<uInt>(piece);
        rest_.remove_prefix(piece);
      }
      auto want = std::min<std::size_t>(n - got, 1u << 30);
      zs_.next_out = out + got;
      zs_.avail_out = static_cast<uInt>(want);
      int ret = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = want - zs_.avail_out;
      got += produced;
      if (ret == Z_STREAM_END) {
        if (zs_.avail_in == 0 && rest_.empty()) {
          ended_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {
          refuse("the archive is not a valid gzip stream");
        }
      } else if (ret == Z_BUF_ERROR) {
        // No progress was possible: the input is used up in the middle of the stream.
        if (produced == 0 && zs_.avail_in == 0 && rest_.empty()) refuse("the archive ends early");
      } else if (ret != Z_OK) {
        refuse("the archive is not a valid gzip stream");
      }
    }
  }

  void skip(std::uint64_t n) {
    std::array<unsigned char, 64 * 1024> scratch;
    while (n > 0) {
      auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      read_exact(scratch.data(), piece);
      n -= piece;
    }
  }

 private:
  z_stream zs_{};
  std::string_view rest_;
  bool ended_ = false;
};

using Block = std::array<unsigned char, 512>;

std::string field_text(const Block& b, std::size_t offset, std::size_t len) {
  const char* p = reinterpret_cast<const char*>(b.data() + offset);
  return std::string(p, strnlen(p, len));
}

std::uint64_t field_number(const Block& b, std::size_t offset, std::size_t len, const char* what) {
  const unsigned char* p = b.data() + offset;
  if (p[0] & 0x80) {
    // Base-256, used by GNU tar for sizes beyond the octal field.
    if (p[0] != 0x80) refuse(std::string("the archive has a negative or huge ") + what);
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < len; ++i) {
      if (v >> 56) refuse(std::string("the archive has a huge ") + what);
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < len && p[i] != 0 && p[i] != ' '; ++i) {
    if (p[i] < '0' || p[i] > '7') refuse(std::string("the archive has a malformed ") + what);
    if (v >> 60) refuse(std::string("the archive has a huge ") + what);
    v = v * 8 + (p[i] - '0');
  }
  return v;
}

bool zero_block(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

void check_header(const Block& b) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  if (field_number(b, 148, 8, "checksum") != sum) refuse("the archive is damaged (header checksum)");
  if (std::memcmp(b.data() + 257, "ustar", 5) != 0) refuse("the archive is not in ustar form");
}

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

// The components of an entry's path; "." and empty components fall away.
std::vector<std::string> safe_components(std::string_view path) {
  if (path.empty()) refuse("the archive has an entry without a name");
  if (path.front() == '/') refuse("the archive entry " + in_quotes(path) + " has an absolute path");
  std::vector<std::string> out;
  std::size_t start = 0;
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
  UniqueFd cur(::dup(root));
  if (cur.get() < 0) refuse_errno("cannot open the unpack folder");
  for (std::size_t i = 0; i < n; ++i) {
    int fd = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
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

// Follows a link's target inside `root` as the system would, links within it included;
// refuses when any step climbs above `root` or the target is absolute.
void check_link_stays_inside(int root, const LinkEntry& link) {
  std::vector<std::string> stack(link.comps.begin(), link.comps.end() - 1);
  std::vector<std::string> todo;
  auto push_target = [&](std::string_view target) {
    if (target.empty() || target.front() == '/') {
      refuse("the archive link " + in_quotes(joined(link.comps, link.comps.size())) + " points outside its folder");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      auto slash = target.find('/', start);
      parts.emplace_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_target(link.target);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.erase(todo.begin());
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) {
        refuse("the archive link " + in_quotes(joined(link.comps, link.comps.size())) + " points outside its folder");
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    struct stat st {};
    auto rel = joined(stack, stack.size());
    if (::fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) refuse("the archive's links form a loop");
    std::string target(PATH_MAX, '\0');
    auto len = ::readlinkat(root, rel.c_str(), target.data(), target.size());
    if (len < 0) refuse_errno("cannot read the link " + in_quotes(rel));
    target.resize(static_cast<std::size_t>(len));
    stack.pop_back();
    push_target(target);
  }
}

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

// Pax extended header records: "<length> <key>=<value>\n".
void read_pax(const std::string& data, std::optional<std::string>& path, std::optional<std::string>& linkpath,
              std::optional<std::uint64_t>& size) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto space = data.find(' ', pos);
    if (space == std::string::npos) refuse("the archive has a malformed pax header");
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9' || len > data.size()) refuse("the archive has a malformed pax header");
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len <= space - pos || pos + len > data.size() || data[pos + len - 1] != '\n') {
      refuse("the archive has a malformed pax header");
    }
    std::string record = data.substr(space + 1, pos + len - 1 - (space + 1));
    auto eq = record.find('=');
    if (eq == std::string::npos) refuse("the archive has a malformed pax header");
    std::string key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      path = value;
    } else if (key == "linkpath") {
      linkpath = value;
    } else if (key == "size") {
      if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        refuse("the archive has a malformed pax size");
      }
      size = std::stoull(value);
    } else if (key.starts_with("GNU.sparse")) {
      refuse("the archive holds a sparse file");
    }
    pos += len;
  }
}

std::uint64_t padding(std::uint64_t size) { return (512 - size % 512) % 512; }

std::string read_meta(GzipReader& gz, std::uint64_t size) {
  if (size > (1u << 20)) refuse("the archive has an oversized header");
  std::string data(static_cast<std::size_t>(size), '\0');
  gz.read_exact(reinterpret_cast<unsigned char*>(data.data()), data.size());
  gz.skip(padding(size));
  return data;
}

}  // namespace

void unpack_tar_gz(std::string_view archive, const fs::path& dest, const UnpackLimits& limits) {
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) refuse_errno("cannot open " + in_quotes(dest.string()));

  GzipReader gz(archive);
  std::optional<std::string> pax_path, pax_link, long_name, long_link;
  std::optional<std::uint64_t> pax_size;
  std::vector<LinkEntry> links;
  std::uint64_t entries = 0, bytes = 0;
  Block block;
  std::vector<unsigned char> buffer(64 * 1024);

  while (true) {
    gz.read_exact(block.data(), block.size());
    if (zero_block(block)) break;
    check_header(block);
    char type = static_cast<char>(block[156]);
    std::uint64_t size = field_number(block, 124, 12, "size");

    if (type == 'x') {
      read_pax(read_meta(gz, size), pax_path, pax_link, pax_size);
      continue;
    }
    if (type == 'g') {
      gz.skip(size + padding(size));
      continue;
    }
    if (type == 'L' || type == 'K') {
      auto text = read_meta(gz, size);
      text.resize(strnlen(text.c_str(), text.size()));
      (type == 'L' ? long_name : long_link) = text;
      continue;
    }

    std::string name = field_text(block, 0, 100);
    // Only POSIX ustar keeps a path prefix there; GNU headers use those bytes otherwise.
    if (std::memcmp(block.data() + 257, "ustar\0", 6) == 0) {
      auto prefix = field_text(block, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string path = pax_path ? *pax_path : long_name ? *long_name : name;
    std::string link = pax_link ? *pax_link : long_link ? *long_link : field_text(block, 157, 100);
    if (pax_size) size = *pax_size;
    pax_path.reset();
    pax_link.reset();
    long_name.reset();
    long_link.reset();
    pax_size.reset();

    if (++entries > limits.max_entries) refuse("the archive has too many entries");
    auto mode = static_cast<mode_t>(field_number(block, 100, 8, "mode"));
    auto comps = safe_components(path);
    if (comps.empty()) {
      if (type != '5') refuse("the archive has an entry without a name");
      gz.skip(size + padding(size));
      continue;
    }
    const std::string& last = comps.back();

    if (type == '0' || type == '\0' || type == '7') {
      if (size > limits.max_bytes - bytes) refuse("the archive unpacks to more than the limit");
      bytes += size;
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      UniqueFd out(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) {
        if (errno == ELOOP) refuse("the archive entry " + in_quotes(path) + " would write through a link");
        refuse_errno("cannot create " + in_quotes(path));
      }
      for (std::uint64_t left = size; left > 0;) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        gz.read_exact(buffer.data(), piece);
        write_all(out.get(), buffer.data(), piece, path);
        left -= piece;
      }
      gz.skip(padding(size));
      if (::fchmod(out.get(), (mode & 0755) | 0600) != 0) refuse_errno("cannot set the mode of " + in_quotes(path));
      if (::fsync(out.get()) != 0) refuse_errno("cannot write " + in_quotes(path));
    } else if (type == '5') {
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      if (::mkdirat(parent.get(), last.c_str(), 0755) != 0 && errno != EEXIST) {
        refuse_errno("cannot create " + in_quotes(path));
      }
      UniqueFd dir(::openat(parent.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) refuse("the archive entry " + in_quotes(path) + " is a folder over a file or link");
      if (::fchmod(dir.get(), (mode & 0755) | 0700) != 0) refuse_errno("cannot set the mode of " + in_quotes(path));
      gz.skip(size + padding(size));
    } else if (type == '2') {
      if (link.empty() || link.front() == '/') {
        refuse("the archive link " + in_quotes(path) + " points outside its folder");
      }
      auto parent = open_folder(root.get(), comps, comps.size() - 1);
      if (::symlinkat(link.c_str(), parent.get(), last.c_str()) != 0) {
        if (errno == EEXIST) refuse("the archive has " + in_quotes(path) + " twice");
        refuse_errno("cannot create the link " + in_quotes(path));
      }
      links.push_back({comps, link});
      gz.skip(size + padding(size));
    } else {
      const char* kind = type == '1'   ? "a hard link"
                         : type == '3' ? "a character device"
                         : type == '4' ? "a block device"
                         : type == '6' ? "a named pipe"
                                       : "an entry of an unknown kind";
      refuse("the archive entry " + in_quotes(path) + " is " + kind + ", which a package may not hold");
    }
  }

  // Checked once everything exists, so a later entry cannot turn an accepted link outward.
  for (const auto& link : links) check_link_stays_inside(root.get(), link);
}

void swap_directories(const fs::path& fresh, const fs::path& current, bool atomic_exchange) {
  if (atomic_exchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) refuse_errno("cannot swap in the new program");
  }
  // Renaming a folder onto an empty one replaces it, so the old content can park there.
  std::string parked = (current.parent_path() / ("." + current.filename().string() + ".old-XXXXXX")).string();
  if (!::mkdtemp(parked.data())) refuse_errno("cannot prepare the swap");
  if (::rename(current.c_str(), parked.c_str()) != 0) {
    int e = errno;
    ::rmdir(parked.c_str());
    errno = e;
    refuse_errno("cannot move the old program aside");
  }
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    int e = errno;
    if (::rename(parked.c_str(), current.c_str()) != 0) {
      std::fprintf(stderr, "[updates] the old program could not be put back; it is in %s\n", parked.c_str());
    }
    errno = e;
    refuse_errno("cannot move the new program in");
  }
  if (::rename(parked.c_str(), fresh.c_str()) != 0) {
    std::fprintf(stderr, "[updates] the old program was left in %s\n", parked.c_str());
  }
}

void install_archive(std::string_view archive, const fs::path& install_dir, std::string_view program_name) {
  std::error_code ec;
  auto dir = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(dir)) refuse("the program folder " + in_quotes(install_dir.string()) + " is missing");
  if (!fs::is_regular_file(fs::symlink_status(dir / kInstallMarker))) {
    refuse("the program folder " + in_quotes(dir.string()) + " is not an installed copy (no " + kInstallMarker + ")");
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) refuse_errno("cannot read " + in_quotes(dir.string()));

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

  if (::chmod(staging.c_str(), st.st_mode & 0755) != 0) refuse_errno("cannot prepare " + in_quotes(staging));
  unpack_tar_gz(archive, staging);
  if (!fs::is_regular_file(fs::symlink_status(fs::path(staging) / program_name))) {
    refuse("the package does not hold the program " + in_quotes(program_name));
  }
  auto marker = fs::path(staging) / kInstallMarker;
  if (!fs::exists(fs::symlink_status(marker))) {
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) refuse_errno("cannot mark the new program folder");
  } else if (!fs::is_regular_file(fs::symlink_status(marker))) {
    refuse(std::string("the package's ") + kInstallMarker + " is not a file");
  }

  swap_directories(staging, dir);
  UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
}

fs::path running_program_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

}  // namespace parlova::update_package
