#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ipc/asset_route.h"
#include "ipc/bridge.h"
#include "platform/paths.h"

// GET /asset/<URL-encoded absolute path>?token=<token>: the audio of a recording for the
// page's audio element. Only regular files inside the recordings folder are served, with
// byte ranges so that the element can seek without downloading the whole file.

namespace parlova {

namespace fs = std::filesystem;

namespace {

HttpResponse text_response(int status, std::string_view text) {
  return {status, {{"Content-Type", "application/json"}}, "\"" + std::string(text) + "\""};
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when `inner` lies strictly below `outer`, comparing whole components.
bool strictly_below(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

std::optional<std::uint64_t> parse_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string asset_content_type(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".wav", "audio/wav"},  {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},
      {".opus", "audio/ogg"}, {".m4a", "audio/mp4"},  {".mp4", "audio/mp4"},   {".aac", "audio/aac"},
      {".flac", "audio/flac"}, {".webm", "audio/webm"}, {".json", "application/json"},
  };
  std::string ext = lower_ascii(fs::path(path).extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

AssetRange parse_asset_range(std::string_view header, std::uint64_t size) {
  // A header we cannot read, in another unit or asking for several ranges is ignored and
  // the whole file is sent, as HTTP allows.
  header = trim_spaces(header);
  if (header.empty()) return {AssetRange::Whole};
  auto eq = header.find('=');
  if (eq == std::string_view::npos || lower_ascii(trim_spaces(header.substr(0, eq))) != "bytes") {
    return {AssetRange::Whole};
  }
  std::string_view spec = trim_spaces(header.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return {AssetRange::Whole};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {AssetRange::Whole};
  std::string_view first = trim_spaces(spec.substr(0, dash));
  std::string_view last = trim_spaces(spec.substr(dash + 1));

  if (first.empty()) {  // the last N bytes
    auto n = parse_count(last);
    if (!n) return {AssetRange::Whole};
    if (*n == 0 || size == 0) return {AssetRange::Unsatisfiable};
    std::uint64_t take = std::min(*n, size);
    return {AssetRange::Part, size - take, size - 1};
  }
  auto start = parse_count(first);
  if (!start) return {AssetRange::Whole};
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = parse_count(last);
    if (!e || *e < *start) return {AssetRange::Whole};
    end = std::min(*e, end);
  }
  if (*start >= size) return {AssetRange::Unsatisfiable};
  return {AssetRange::Part, *start, end};
}

void Bridge::handle_asset(const HttpRequest& req, const HttpReply& reply) {
  // The token was checked with the head.
  // The path is one URL-encoded segment; req.path is decoded once, which is all we want.
  std::string requested = req.path.substr(std::string_view("/asset/").size());
  fs::path wanted(requested);
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string::npos) {
    reply.send(text_response(403, "Forbidden"));
    return;
  }
  for (const auto& part : wanted) {
    if (part == ".." || part == ".") {
      reply.send(text_response(403, "Forbidden"));
      return;
    }
  }

  auto base = platform::recordings_dir();
  std::error_code ec;
  fs::path real_base = base ? fs::canonical(*base, ec) : fs::path();
  if (!base || ec) {
    reply.send(text_response(404, "Not found"));
    return;
  }
  // Judged on the text first, so that nothing outside the folder is even opened.
  fs::path normal = wanted.lexically_normal();
  if (!strictly_below(*base, normal) && !strictly_below(real_base, normal)) {
    reply.send(text_response(403, "Forbidden"));
    return;
  }

  FileHandle file(::open(normal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    bool missing = errno == ENOENT || errno == ENOTDIR;
    reply.send(missing ? text_response(404, "Not found") : text_response(403, "Forbidden"));
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reply.send(text_response(403, "Forbidden"));
    return;
  }
  // Judged again on what was really opened: a link anywhere on the way may lead out.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
  if (ec || !strictly_below(real_base, opened)) {
    reply.send(text_response(403, "Forbidden"));
    return;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\"";
  AssetRange range = parse_asset_range(req.header("range"), size);
  std::string if_range = req.header("if-range");
  if (!if_range.empty() && if_range != etag) range = {AssetRange::Whole};

  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", asset_content_type(normal.string())},
      {"Accept-Ranges", "bytes"},
      {"ETag", etag},
  };
  if (range.kind == AssetRange::Unsatisfiable) {
    headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    reply.send({416, std::move(headers), {}});
    return;
  }

  int status = 200;
  std::uint64_t first = 0, length = size;
  if (range.kind == AssetRange::Part) {
    status = 206;
    first = range.first;
    length = range.last - range.first + 1;
    headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size)});
  }
  // Sent by the kernel from the open file: a one-hour recording is never held in memory.
  reply.send_file(status, std::move(headers), file.release(), first, length);
}

}  // namespace parlova
