/*
 * Decides which speech model suits the machine, tells which ones are on disk, and downloads one so
 * that its final name appears only once the contents are checked. A model counts as installed when
 * a regular file of the table's size sits under its name; choose_installed builds on that test for
 * both the status reply and the path a transcription gets. download_model streams into a PartFile
 * while hashing, compares digest and size, syncs the data and then renames it, under the caller's
 * lock when one is given.
 */
#include "local_stt/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/http_client.h"
#include "platform/paths.h"
#include "util/sha256.h"

namespace parlova {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 1000000;

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The last extension is replaced, not appended: "ggml-base.bin" becomes "ggml-base.part".
// sweep_partial_downloads looks for exactly this extension, so the two must change together.
fs::path part_path(const fs::path& dir, const SpeechModelSpec& spec) {
  return (dir / spec.file_name).replace_extension("part");
}

// The temporary file, removed again unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {
    // O_TRUNC drops the bytes of an earlier attempt, which the digest of this download would not
    // cover. If the open fails, the constructor throws and the destructor does not run, so nothing
    // is removed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw SttError("could not write the model: " + path_.string() + ": " + std::strerror(errno));
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    // Stack unwinding ends here too, which is how a failed check in download_model discards the
    // file. After the rename the path is no longer this object's to remove.
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  void write(std::string_view bytes) {
    // A write may take fewer bytes than offered: with 100 offered and 60 taken, the loop goes
    // round again with the last 40. An interrupted call is repeated with the same bytes.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw SttError(std::string("could not write the model: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Data on disk before the rename, so that a crash never leaves a complete-looking model
  // with missing contents.
  void finish() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw SttError(std::string("could not write the model: ") + std::strerror(errno));
    }
    // The descriptor is closed by now; -1 stops the destructor from closing a number that may
    // already belong to another open file.
    fd_ = -1;
  }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

const SpeechModelTable& default_speech_models() {
  static const SpeechModelTable table = {{
      {"base", "ggml-base.bin", 147951465, false, SpeechModelKind::Base,
       "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", 574041195, true, SpeechModelKind::Large,
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
  }};
  return table;
}

const SpeechModelSpec& speech_model(const SpeechModelTable& table, SpeechModelKind kind) {
  // The lookup goes by position, not by the entry's kind field, so a table must hold Base first
  // and Large second.
  return table[kind == SpeechModelKind::Base ? 0 : 1];
}

SpeechModelKind speech_model_kind(std::string_view key) {
  if (key == "large-v3-turbo-q5_0") return SpeechModelKind::Large;
  if (key == "base") return SpeechModelKind::Base;
  throw SttError("unknown model " + std::string(key));
}

fs::path stt_models_dir() {
  auto base = platform::roaming_app_data_dir();
  if (!base) throw SttError("no data dir");
  fs::path dir = *base / "parlova" / "stt" / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw SttError("cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

// A file system error counts as not installed. The digest is not computed here; download_model
// compares it before it renames a file into place.
bool is_model_installed(const SpeechModelTable& table, const fs::path& dir, SpeechModelKind kind) {
  const auto& spec = speech_model(table, kind);
  std::error_code ec;
  const fs::path path = dir / spec.file_name;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size == spec.size_bytes;
}

SpeechModelKind recommended_kind(std::uint32_t total_ram_mb) {
  // A machine that reports 15900 MiB gets Base, since the comparison is with the reported figure
  // and does not round it up.
  return total_ram_mb > 16383 ? SpeechModelKind::Large : SpeechModelKind::Base;
}

std::optional<SpeechModelKind> choose_installed(const SpeechModelTable& table, const fs::path& dir, SpeechModelKind recommended) {
  // With Large recommended and only Base on disk the answer is Base; with Base recommended and
  // only Large on disk it is Large.
  if (is_model_installed(table, dir, recommended)) return recommended;
  if (is_model_installed(table, dir, SpeechModelKind::Base)) return SpeechModelKind::Base;
  if (is_model_installed(table, dir, SpeechModelKind::Large)) return SpeechModelKind::Large;
  return std::nullopt;
}

ResolvedModel resolve_local_model(const SpeechModelTable& table, std::uint32_t total_ram_mb) {
  const fs::path dir = stt_models_dir();
  auto kind = choose_installed(table, dir, recommended_kind(total_ram_mb));
  if (!kind) throw SttError("local-stt:no-model");
  return {*kind, dir / speech_model(table, *kind).file_name};
}

Json local_stt_status_json(const SpeechModelTable& table, const fs::path& dir, std::uint32_t total_ram_mb,
                           const std::vector<SpeechModelKind>& downloading) {
  const auto recommended = recommended_kind(total_ram_mb);
  Json models = Json::array();
  for (const auto& spec : table) {
    Json row = Json::object();
    row["key"] = spec.key;
    row["sizeBytes"] = spec.size_bytes;
    row["installed"] = is_model_installed(table, dir, spec.kind);
    row["recommended"] = spec.kind == recommended;
    row["downloading"] = std::find(downloading.begin(), downloading.end(), spec.kind) != downloading.end();
    models.push_back(std::move(row));
  }
  // The tier follows memory alone, while activeModel follows the disk: a machine of the "turbo"
  // tier with only Base installed reports "base" as active, and null when no model is there.
  auto active = choose_installed(table, dir, recommended);
  Json status = Json::object();
  status["engineAvailable"] = true;
  status["tier"] = recommended == SpeechModelKind::Large ? "turbo" : "base";
  status["models"] = std::move(models);
  status["activeModel"] = active ? Json(speech_model(table, *active).key) : Json();
  return status;
}

void download_model(const SpeechModelSpec& spec, const fs::path& dir, const DownloadOptions& options) {
  const fs::path final_path = dir / spec.file_name;

  net::HttpRequest request;
  request.url = options.base_url + spec.file_name;
  // The model hub answers with a redirect to its file store on another host.
  request.redirects = net::RedirectPolicy::Https;
  request.stall_timeout = options.stall_timeout;
  request.cancel = options.cancel.get();

  std::optional<PartFile> part;
  Sha256 digest;
  std::uint64_t downloaded = 0, reported = 0, announced = 0;

  // The status is judged before the part file is opened, so an error page is never written to disk
  // or hashed.
  auto on_head = [&](const net::HttpResponse& response) {
    if (response.status < 200 || response.status > 299) {
      std::string text = "HTTP " + std::to_string(response.status);
      auto phrase = net::reason_phrase(response.status);
      if (!phrase.empty()) text += " " + std::string(phrase);
      throw SttError("download failed: " + text);
    }
    announced = response.content_length.value_or(0);
    part.emplace(part_path(dir, spec));
  };
  auto on_piece = [&](std::string_view piece) {
    digest.update(piece);
    part->write(piece);
    downloaded += piece.size();
    // Reports come at piece boundaries: with pieces of 16384 bytes the first one comes after 62
    // pieces, at 1015808 bytes, and the next step counts from there. Without an announced length
    // the table's size serves as the total.
    if ((announced > 0 && downloaded == announced) || downloaded - reported >= kProgressStep) {
      reported = downloaded;
      if (options.progress) options.progress(downloaded, announced > 0 ? announced : spec.size_bytes);
    }
    return true;
  };

  try {
    net::http_fetch(request, on_piece, on_head);
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpError::Kind::Cancelled) throw SttError("download failed: cancelled because the model was deleted");
    throw SttError(std::string("download failed: ") + e.what());
  }
  if (!part) part.emplace(part_path(dir, spec));  // an empty body still gets its verdict below

  const std::string actual = digest.finish_hex();
  // Both sides are lower-cased because hexadecimal digits mean the same in either case. A
  // truncated body fails here first and is reported as a mismatch, not as a wrong length.
  if (lower_ascii(actual) != lower_ascii(spec.sha256)) {
    throw SttError("model checksum mismatch (expected " + spec.sha256 + ", got " + actual + "); the file was discarded");
  }
  if (downloaded != spec.size_bytes) {
    throw SttError("download failed: expected " + std::to_string(spec.size_bytes) + " bytes, received " +
                   std::to_string(downloaded) + "; the file was discarded");
  }
  // Syncing can take long for a file of this size, so it happens before the lock is taken; only
  // the cancel check and the rename run under it.
  part->finish();

  std::string failure;
  // Failures are noted in a string and thrown after the lock callback has returned, so no SttError
  // has to pass through the caller's locking code.
  auto commit = [&] {
    if (options.cancel && options.cancel->load()) {
      failure = "download failed: cancelled because the model was deleted";
      return;
    }
    std::error_code ec;
    fs::rename(part->path(), final_path, ec);
    if (ec) {
      failure = "could not write the model: " + ec.message();
      return;
    }
    part->keep();
  };
  if (options.under_list_lock) {
    if (!options.under_list_lock(commit)) throw SttError("poisoned lock: another task failed inside");
  } else {
    commit();
  }
  if (!failure.empty()) throw SttError(failure);
}

void sweep_partial_downloads(const fs::path& dir) {
  std::error_code ec;
  // A missing folder sets the error code and the loop body never runs. Errors on a single entry go
  // to a separate code, so one file that cannot be removed does not end the scan.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() == ".part" && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace parlova
