#include "ai/engine/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "net/http_client.h"
#include "platform/paths.h"
#include "util/staged_tree.h"
#include "util/temp_file.h"
#include "util/sha256.h"
#include "util/text_util.h"

namespace parlova {
namespace fs = std::filesystem;

Json engine_progress(const std::string& kind, const std::string& label, std::uint64_t downloaded, std::uint64_t total) {
  return Json{{"kind", kind}, {"label", label}, {"downloaded", downloaded}, {"total", total}};
}

std::string engine_arch() {
  utsname u{};
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "x86_64" || m == "amd64") return "amd64";
    if (m == "aarch64" || m == "arm64") return "arm64";
    throw EngineError("the engine is not published for this machine (" + m + ")");
  }
  return "amd64";
}

std::vector<std::string> engine_archive_names() {
  const std::string stem = "ollama-linux-" + engine_arch();
  return {stem + ".tar.zst", stem + ".tgz"};
}

std::string checksum_for(std::string_view listing, std::string_view file) {
  while (!listing.empty()) {
    auto lf = listing.find('\n');
    std::string_view line = listing.substr(0, lf);
    listing = lf == std::string_view::npos ? std::string_view() : listing.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto space = line.find_first_of(" \t");
    if (space != 64) continue;
    std::string_view hex = line.substr(0, 64);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
    std::string_view name = line.substr(space);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name.rfind("./", 0) == 0) name.remove_prefix(2);
    if (name == file) return ascii_lowercase(hex);
  }
  return {};
}

std::optional<ReleaseArchive> pick_engine_archive(std::string_view listing) {
  for (const auto& name : engine_archive_names())
    if (auto digest = checksum_for(listing, name); !digest.empty()) return ReleaseArchive{name, digest};
  return std::nullopt;
}

std::string release_tag_from(std::string_view location) {
  location = location.substr(0, location.find_first_of("?#"));
  const auto at = location.rfind("/tag/");
  if (at == std::string_view::npos) return {};
  const std::string_view tag = location.substr(at + 5);
  // The tag becomes a part of the download address: nothing that could change its meaning.
  const bool plain = !tag.empty() && tag.size() <= 128 && tag != "." && tag != ".." &&
                     tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+") ==
                         std::string_view::npos;
  return plain ? std::string(tag) : std::string();
}

namespace {

void log_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The release is fetched over HTTPS; plain HTTP only to this machine's loopback.
void require_secure(const std::string& base) {
  if (!net::transport_allowed(base)) throw EngineError("download init: the engine is only fetched over https (" + base + ")");
}

std::string join_url(const std::string& base, const std::string& file) {
  return base.empty() || base.back() == '/' ? base + file : base + "/" + file;
}

net::HttpRequest release_request(const std::string& url) {
  net::HttpRequest req;
  req.url = url;
  // Release downloads hand over to a storage host; never down to plain HTTP.
  req.redirects = url.rfind("https://", 0) == 0 ? net::RedirectPolicy::Https : net::RedirectPolicy::SameOrigin;
  req.stall_timeout = std::chrono::seconds(120);
  return req;
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (auto phrase = net::reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

// The checksum file names the archive too: which compression the release offers is read
// from it, so nothing is fetched that the release does not list.
ReleaseArchive fetch_checksum(const std::string& base) {
  const std::string url = join_url(base, "sha256sum.txt");
  net::HttpResponse res;
  try {
    auto req = release_request(url);
    req.timeout = std::chrono::seconds(60);
    res = net::http_fetch(req);
  } catch (const net::HttpError& e) {
    throw EngineError(std::string("checksum: ") + e.what());
  }
  if (res.status < 200 || res.status > 299) throw EngineError("checksum: " + status_text(res.status));
  if (res.body.size() > 1024 * 1024) throw EngineError("checksum: the checksum file is too large");
  auto archive = pick_engine_archive(res.body);
  if (!archive) {
    const auto names = engine_archive_names();
    throw EngineError("no archive: the release offers neither " + names[0] + " nor " + names[1]);
  }
  return *archive;
}

// The executable where the archive puts it (bin/, beside its lib/) or where a move put it.
std::optional<fs::path> runtime_exe(const fs::path& runtime) {
  std::error_code ec;
  for (const auto& p : {runtime / kEngineExe, runtime / "bin" / kEngineExe})
    if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

std::string random_suffix() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

// The entry's path with "." parts dropped; empty when it is absolute, climbs out of the
// root, holds a NUL or names nothing.
std::optional<fs::path> confined(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string part(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  fs::path p;
  for (auto& part : parts) p /= part;
  return p;
}

// A symbolic link stays inside when its target, read from the link's own folder, does.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::string joined = entry.parent_path().string();
  if (!joined.empty()) joined += "/";
  joined += target;
  return confined(joined).has_value();
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

void unpack_into(const fs::path& archive_path, const fs::path& staging) {
  if (!std::ifstream(archive_path, std::ios::binary)) throw EngineError("open archive: " + std::string(std::strerror(errno)));
  ReadArchive in;
  // Releases compress the tar stream with gzip, newer ones with zstd; the digest already
  // vouches for the bytes, so the reader takes either.
  archive_read_support_filter_gzip(in.a);
  archive_read_support_filter_zstd(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 32768) != ARCHIVE_OK)
    throw EngineError("read tgz: " + archive_text(in.a));

  WriteDisk out;
  // Member paths are checked above and written below the staging folder's absolute path;
  // libarchive still refuses ".." and writing through links.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw EngineError(std::string(first ? "read tgz: " : "tgz entry: ") + archive_text(in.a));
    first = false;
    const char* raw = archive_entry_pathname(entry);
    auto rel = confined(raw ? raw : "");
    if (!rel) {
      // "./" alone names the root folder itself.
      std::string_view n = raw ? raw : "";
      if (n == "." || n == "./") continue;
      throw EngineError("unsafe path in Ollama tgz");
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) throw EngineError("unsafe path in Ollama tgz");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target)) throw EngineError("unsafe path in Ollama tgz");
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hrel = confined(hard);
      if (!hrel) throw EngineError("unsafe path in Ollama tgz");
      archive_entry_set_hardlink(entry, (staging / *hrel).c_str());
    }
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) throw EngineError("extract tgz: " + archive_text(out.a));
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        rc = archive_read_data_block(in.a, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) throw EngineError("tgz entry: " + archive_text(in.a));
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
          throw EngineError("extract tgz: " + archive_text(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) throw EngineError("extract tgz: " + archive_text(out.a));
  }
  if (first) throw EngineError("read tgz: the archive is empty");
  if (archive_write_close(out.a) != ARCHIVE_OK) throw EngineError("extract tgz: " + archive_text(out.a));
}

}  // namespace

std::string engine_release_folder() {
  const auto& options = engine_options();
  if (!options.download_base.empty()) {
    require_secure(options.download_base);
    return trimmed_base(options.download_base);
  }
  const std::string base = trimmed_base(options.releases_base);
  require_secure(base);
  // The releases page answers "/latest" with a redirect to the newest release's tag; only
  // the tag is taken from it, the address stays the one configured.
  net::HttpRequest req;
  req.url = base + "/latest";
  req.redirects = net::RedirectPolicy::None;
  req.timeout = std::chrono::seconds(60);
  net::HttpResponse res;
  try {
    res = net::http_fetch(req);
  } catch (const net::HttpError& e) {
    throw EngineError(std::string("download init: ") + e.what());
  }
  const auto location = res.header("location");
  if (res.status < 300 || res.status > 399 || !location)
    throw EngineError("latest release: the releases page answered " + status_text(res.status) + " without naming a release");
  const std::string tag = release_tag_from(*location);
  if (tag.empty()) throw EngineError("latest release: the releases page pointed at no release tag (" + *location + ")");
  return base + "/download/" + tag;
}

void extract_engine_archive(const fs::path& archive_path, const fs::path& staging) {
  unpack_into(archive_path, staging);
  // Each link was read as text when it was unpacked; only the whole tree on disk shows where
  // a chain of them leads.
  try {
    if (auto leaving = find_link_leaving(staging)) {
      log_line("[engine] the archive's link " + leaving->string() + " leads outside the engine folder");
      throw EngineError("unsafe path in Ollama tgz");
    }
  } catch (const std::system_error& e) {
    throw EngineError(std::string("extract tgz: ") + e.what());
  }
}

fs::path new_engine_staging(const fs::path& engine) {
  std::error_code ec;
  // A path without links: the extraction refuses to write through any.
  const fs::path real = fs::canonical(engine, ec);
  if (ec) throw EngineError("mkdir: " + ec.message());
  const fs::path staging = real / (std::string(kEngineStagingPrefix) + random_suffix());
  if (!fs::create_directory(staging, ec) || ec) throw EngineError("mkdir: " + (ec ? ec.message() : "exists"));
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
  return staging;
}

void sweep_engine_leftovers() {
  auto data = platform::roaming_app_data_dir();
  if (!data) return;
  const fs::path engine = *data / "parlova" / "engine";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(engine, ec))) return;
  for (const char* prefix : {kEngineStagingPrefix, ".runtime.old-", ".unpack-"}) remove_leftovers(engine, prefix);
  // Downloads cut short, here and where earlier versions kept them.
  for (const auto& dir : {engine, engine / "runtime"}) {
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      std::error_code e2;
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0 && it->is_regular_file(e2) &&
          !it->is_symlink(e2))
        fs::remove(it->path(), e2);
    }
  }
}

void install_engine(LocalEngine& engine, const EngineEvents& emit) {
  auto send = [&](const std::string& label, std::uint64_t downloaded, std::uint64_t total) {
    if (emit) emit("engine:progress", engine_progress("engine", label, downloaded, total));
  };
  if (auto system = find_system_engine()) {
    log_line("[engine] adopting system ollama at " + system->string());
    send("system install detected", 1, 1);
    return;
  }
  std::lock_guard single(engine.install_mutex);
  const fs::path engine_folder = engine_dir();
  const fs::path runtime = engine_folder / "runtime";
  // Already there, or installed by a call that held the lock before this one.
  if (runtime_exe(runtime)) return;

  // The address the log names when a step fails: the last one asked.
  const auto& options = engine_options();
  std::string url = options.download_base.empty() ? trimmed_base(options.releases_base) + "/latest" : options.download_base;
  try {
    const std::string folder = engine_release_folder();
    url = folder;
    // The digest comes first: nothing is downloaded that could not be checked.
    const ReleaseArchive archive = fetch_checksum(folder);
    url = join_url(folder, archive.name);
    const std::string expected = archive.digest;
    // "tgz" or "tar.zst": names the download's file and its progress.
    const std::string kind = archive.name.substr(archive.name.find('.') + 1);

    const fs::path partial = engine_folder / ("ollama." + kind + ".partial");
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw EngineError("create file: " + std::string(std::strerror(errno)));
    Sha256 hash;
    std::uint64_t downloaded = 0, last = 0, total = 0;
    bool head_ok = false;
    long status = 0;
    std::string write_error;
    try {
      net::http_fetch(
          release_request(url),
          [&](std::string_view piece) {
            if (!head_ok) return true;
            hash.update(piece);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) {
              write_error = std::strerror(errno);
              return false;
            }
            downloaded += piece.size();
            if (downloaded - last > 999999 || (total != 0 && downloaded == total)) {
              send("downloading " + kind, downloaded, total);
              last = downloaded;
            }
            return true;
          },
          [&](const net::HttpResponse& head) {
            status = head.status;
            head_ok = status >= 200 && status <= 299;
            total = head.content_length.value_or(0);
          });
    } catch (const net::HttpError& e) {
      out.close();
      if (!write_error.empty()) throw EngineError("write: " + write_error);
      throw EngineError(std::string(status == 0 ? "download init: " : "chunk: ") + e.what());
    }
    if (!head_ok) {
      out.close();
      std::error_code ec;
      fs::remove(partial, ec);
      throw EngineError("download http: " + status_text(status));
    }
    out.flush();
    if (!out) throw EngineError("flush: " + std::string(std::strerror(errno)));
    out.close();

    const std::string got = hash.finish_hex();
    if (ascii_lowercase(got) != ascii_lowercase(expected)) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw EngineError("Wrong SHA-256 for the engine: expected " + expected + ", got " + got);
    }

    send("extrayendo", downloaded, total);
    // The runtime folder appears complete or not at all: the archive is unpacked and checked
    // in a folder of its own, which then takes the runtime's place in one rename. A kill at
    // any moment leaves either the old state or the new one, and start-up sweeps the rest.
    const fs::path staging = new_engine_staging(engine_folder);
    std::error_code ec;
    try {
      extract_engine_archive(partial, staging);
      if (!runtime_exe(staging)) {
        auto found = find_engine_exe_in(staging);
        if (!found) throw EngineError("the Ollama executable was not found inside the archive");
        fs::rename(*found, staging / kEngineExe, ec);
        if (ec) throw EngineError("rename exe: " + ec.message());
      }
      try {
        swap_directories(staging, runtime);
      } catch (const std::system_error& e) {
        throw EngineError(std::string("rename: ") + e.what());
      }
    } catch (...) {
      fs::remove_all(staging, ec);
      fs::remove(partial, ec);
      throw;
    }
    // What the swap left there is the old content, if there was any.
    fs::remove_all(staging, ec);
    fs::remove(partial, ec);
    send("done", 1, 1);
  } catch (const EngineError& e) {
    log_line("[engine] " + url + " failed: " + e.what());
    throw;
  }
}

}  // namespace parlova
