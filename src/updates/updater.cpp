/*
 * Asks the update address for a release manifest, remembers a newer release as pending, and later
 * downloads, verifies and installs it. check_for_update sends the device token, parses the answer
 * and stores a PendingUpdate in the manager; install_pending_update works from that entry, so a
 * check that found a release must come first. pending_mutex guards the entry for short moments,
 * while install_lock is held for a whole install. Network, manifest and package errors are logged
 * in detail to stderr, and the caller gets a fixed failure text instead. After the install the
 * hooks shut down, start the new copy and end the process, in that order.
 */
#include "updates/updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "app.h"
#include "errors.h"
#include "platform/process.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/update_package.h"

#ifndef PARLOVA_UPDATE_PUBKEY
#define PARLOVA_UPDATE_PUBKEY ""
#endif

namespace parlova {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCheckTimeLimit = std::chrono::seconds(30);
constexpr auto kDownloadTimeLimit = std::chrono::seconds(600);
constexpr std::size_t kNotesLimit = 16384;
constexpr std::uint64_t kMaxManifestBytes = 8u << 20;
// The package is held in memory until it is installed; a server cannot make it grow past this.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// Fills the address placeholder and also forms the manifest's platform key, such as
// "linux-x86_64", so a changed value must match both the server's paths and its manifests.
constexpr const char* kTarget = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif
// Our package kind: a gzip-compressed tar archive of the program folder.
constexpr const char* kBundleType = "archive";

// Scheme, host and port of an http or https address; empty when the text is not one.
std::string origin_of(const std::string& url) { return net::origin_of(url); }

std::vector<std::pair<std::string, std::string>> request_headers(const char* accept) {
  return {{"Accept", accept}, {"User-Agent", "parlova-updater/" PARLOVA_VERSION}};
}

// The text goes through "%s", so percent signs in a URL or an error message are not read as format
// directives.
void log_line(const std::string& text) {
  std::fprintf(stderr, "[updates] %s\n", text.c_str());
  std::fflush(stderr);
}

// Takes the sequence length from the lead byte, then requires 10xxxxxx in each following byte. For
// example 0xE2 shifted right by 4 is 0xE, so two continuation bytes must follow; a stray
// continuation byte or a sequence cut off by the end of the text fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Accepts each placeholder both as plain braces and percent-encoded, the form kUpdatesPath uses.
// On x86_64 "%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D" becomes "linux/x86_64".
std::string fill_placeholders(std::string url) {
  const std::pair<const char*, std::string> values[] = {
      {"current_version", PARLOVA_VERSION}, {"target", kTarget}, {"arch", kArch}, {"bundle_type", kBundleType}};
  for (const auto& [name, value] : values) {
    replace_all(url, std::string("{{") + name + "}}", value);
    replace_all(url, std::string("%7B%7B") + name + "%7D%7D", value);
  }
  return url;
}

// Parsed once, at the first call. The result is dereferenced unchecked, so PARLOVA_VERSION must be
// a valid semantic version.
const Semver& running_version() {
  static const Semver v = *parse_semver(PARLOVA_VERSION);
  return v;
}

void set_pending(UpdatesManager& m, std::optional<PendingUpdate> next) {
  std::lock_guard lock(m.pending_mutex);
  m.pending_update = std::move(next);
}

// Returns a copy and leaves the entry in place, so a failed install can be tried again without a
// new check, and a check running meanwhile cannot change the release being installed.
std::optional<PendingUpdate> take_pending_update(UpdatesManager& m) {
  std::lock_guard lock(m.pending_mutex);
  return m.pending_update;
}

// A missing key and a JSON null both count as absent; a value of another type is an error and is
// not silently dropped.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

// Only absence is an error here; an empty string counts as present.
std::string required_text(const Json& obj, const char* key) {
  auto v = optional_text(obj, key);
  if (!v) throw std::runtime_error(std::string("\"") + key + "\" is missing");
  return *v;
}

// "total" is left out while the size is unknown, so a listener must not expect the key in each
// event.
Json progress(const char* phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json p = {{"phase", phase}, {"downloaded", downloaded}};
  if (total) p["total"] = *total;
  return p;
}

}  // namespace

std::string built_in_release_key() { return PARLOVA_UPDATE_PUBKEY; }

void end_process_after_install() {
  // Static destructors are skipped on purpose: other threads may still be running, and the
  // shutdown sequence has already run.
  std::fflush(nullptr);
  // _Exit does not flush stdio buffers, which is why the fflush has to come first.
  std::_Exit(0);
}

std::optional<std::string> update_endpoint(const std::string& base) {
  if (origin_of(base).empty()) return std::nullopt;
  return net::resolve_url(base, kUpdatesPath);
}

// The kernel separates the arguments with NUL bytes, so "parlova\0--x\0" gives just "--x" once the
// program name is dropped. Empty arguments in between are kept, and an unreadable file gives an
// empty list.
std::vector<std::string> current_program_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The program path becomes argv[0], so `args` must not contain the program name;
// current_program_args has already removed it. The new process learns from the environment
// variable which process id to wait for.
void start_new_version(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::spawn_detached(argv, {{platform::kRestartAfterVariable, std::to_string(::getpid())}});
}

// PARLOVA_API_BASE replaces the default base only if it is well-formed text with an http or https
// origin; otherwise the default is used without a message.
std::shared_ptr<UpdatesManager> new_updates_manager() {
  std::string base = kDefaultApiBase;
  if (const char* env = std::getenv("PARLOVA_API_BASE"); env && valid_utf8(env)) base = env;
  if (origin_of(base).empty()) base = kDefaultApiBase;
  // Reached only if the default base itself has no origin. No update address can be formed then,
  // so the process ends with code 101.
  if (origin_of(base).empty()) {
    std::fprintf(stderr, "fixed API base URL is valid\n");
    std::_Exit(101);
  }
  auto endpoint = update_endpoint(base);
  if (!endpoint) {
    std::fprintf(stderr, "fixed updates path is valid\n");
    std::_Exit(101);
  }
  auto m = std::make_shared<UpdatesManager>();
  m->endpoint = *endpoint;
  return m;
}

// Surrounding blanks are not trimmed: a token is either sent exactly as it is or refused. A line
// break refuses it at once, since it would end the header line.
std::optional<Secret> bearer_header_value(std::string_view token) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  bool all_blank = true;
  for (char c : token) {
    if (c == '\r' || c == '\n') return std::nullopt;
    if (!blank(c)) all_blank = false;
  }
  if (all_blank) return std::nullopt;
  std::string value;
  // "Bearer " is 7 characters long, so the appends fit without a reallocation that would leave a
  // second copy of the token in freed memory.
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  for (char ch : value) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // test for control characters below 32.
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c == 127)) {
      Secret discard(std::move(value));
      return std::nullopt;
    }
  }
  return Secret(std::move(value));
}

bool is_rfc3339_date_time(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test has to precede the indexed reads. 20 is the shortest valid form, as in
  // "2024-02-29T10:00:00Z"; the short-circuit order keeps s[4] and later positions inside the
  // text.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return false;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is allowed because RFC 3339 permits leap seconds. The day limit follows the leap
  // year rule: February 29 passes for 2000 and 2024, but not for 1900.
  if (day < 1 || day > max_day || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  int oh, om;
  // The offset must be exactly six characters and end the text, as in "+02:00"; the size test
  // comes first so that s[pos] is not read past the end.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(pos + 1, 2, oh) || s[pos + 3] != ':' ||
      !digits(pos + 4, 2, om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

std::string cut_notes(std::string notes) {
  if (notes.size() <= kNotesLimit) return notes;
  // notes[end] is the first byte that would be cut. While it is a continuation byte the cut moves
  // back to the character's lead byte: a three-byte character starting at 16383 is dropped whole,
  // leaving 16383 bytes.
  std::size_t end = kNotesLimit;
  while (end > 0 && (static_cast<unsigned char>(notes[end]) & 0xC0) == 0x80) --end;
  notes.resize(end);
  return notes;
}

// With a "platforms" object, address and signature come from the entry for this platform alone,
// and those at the top level are ignored. Without one, or when it is null, the top-level values
// are used.
ReleaseManifest parse_release_manifest(const Json& body) {
  if (!body.is_object()) throw std::runtime_error("the manifest is not a JSON object");
  ReleaseManifest r;
  r.version = required_text(body, "version");
  if (!parse_semver(r.version)) throw std::runtime_error("\"version\" is not a semantic version");
  r.notes = optional_text(body, "notes");
  r.pub_date = optional_text(body, "pub_date");
  if (r.pub_date && !is_rfc3339_date_time(*r.pub_date)) throw std::runtime_error("\"pub_date\" is not RFC 3339");
  auto platforms = body.find("platforms");
  if (platforms != body.end() && !platforms->is_null()) {
    if (!platforms->is_object()) throw std::runtime_error("\"platforms\" is not an object");
    std::string plain = std::string(kTarget) + "-" + kArch;
    // The more specific key wins: "linux-x86_64-archive" is tried before "linux-x86_64".
    auto entry = platforms->find(plain + "-" + kBundleType);
    if (entry == platforms->end()) entry = platforms->find(plain);
    if (entry == platforms->end()) throw std::runtime_error("no package for " + plain);
    if (!entry->is_object()) throw std::runtime_error("the entry for " + plain + " is not an object");
    r.url = required_text(*entry, "url");
    r.signature = required_text(*entry, "signature");
  } else {
    r.url = required_text(body, "url");
    r.signature = required_text(body, "signature");
  }
  if (origin_of(r.url).empty()) throw std::runtime_error("the download address is not an http or https URL");
  r.manifest = body;
  return r;
}

// One leading "v" is dropped from the signed version only, so "v1.2.0" matches "1.2.0". If either
// side is not a semantic version, the texts must be identical.
bool signed_version_matches(std::string_view signed_version, std::string_view release_version) {
  if (signed_version.starts_with('v')) signed_version.remove_prefix(1);
  auto a = parse_semver(signed_version);
  auto b = parse_semver(release_version);
  if (a && b) return compare_semver(*a, *b) == 0;
  return signed_version == release_version;
}

void verify_release_signature(const std::string& public_key, const std::string& signature, std::string_view version,
                              std::string_view package) {
  if (public_key.empty()) throw std::runtime_error("this build has no release public key");
  auto key = minisign::decode_public_key(public_key);
  auto sig = minisign::decode_signature(signature);
  minisign::verify(key, sig, package);
  // The version is read only after verify has accepted the signature. Comparing it ties the
  // package to the manifest: a genuine package signed for 1.2.0 but offered as 1.3.0 is refused.
  auto signed_version = minisign::trusted_comment_version(sig.trusted_comment);
  if (!signed_version) throw std::runtime_error("the signature names no version");
  if (!signed_version_matches(*signed_version, version)) {
    throw std::runtime_error("the signature is for version " + *signed_version + ", not " + std::string(version));
  }
}

Json check_for_update(UpdatesManager& m) {
  std::optional<Secret> token;
  if (m.device_token) token = m.device_token();
  if (!token) {
    log_line("no device token is held; the check was not sent");
    fail(kCheckNeedsDeviceToken);
  }
  auto bearer = bearer_header_value(token->view());
  token.reset();
  if (!bearer) {
    log_line("the device token is blank or cannot be sent in a header; the check was not sent");
    fail(kCheckNeedsDeviceToken);
  }
  // Shared with the pending entry, so the later download sends the same credential as this check,
  // even if the device token has changed by then.
  auto authorization = std::make_shared<const Secret>(std::move(*bearer));

  std::string url = fill_placeholders(m.endpoint);
  if (!net::transport_allowed(url)) {
    log_line("the update address must use https");
    fail(kCheckFailed);
  }
  auto api_origin = origin_of(m.endpoint);

  net::HttpResponse answer;
  try {
    net::HttpRequest req;
    req.url = url;
    req.headers = request_headers("application/json");
    req.authorization = authorization.get();
    req.authorization_origin = api_origin;
    req.redirects = m.redirects;
    req.max_redirects = 10;
    req.timeout = kCheckTimeLimit;
    std::string body;
    answer = net::http_fetch(req, [&](std::string_view piece) {
      // `body` never grows past the limit, so the subtraction cannot wrap; adding the two sizes
      // and comparing would need its own overflow check.
      if (piece.size() > kMaxManifestBytes - body.size()) return false;
      body.append(piece);
      return true;
    });
    answer.body = std::move(body);
  } catch (const std::exception& e) {
    log_line(std::string("check failed: ") + e.what());
    fail(kCheckFailed);
  }
  // 204 means there is no update. It also clears a release found earlier, whereas a failed check
  // leaves that one pending.
  if (answer.status == 204) {
    set_pending(m, std::nullopt);
    return Json{{"available", false}};
  }
  if (answer.status < 200 || answer.status > 299) {
    log_line("check answered with status " + std::to_string(answer.status));
    fail(kCheckFailed);
  }
  ReleaseManifest release;
  try {
    release = parse_release_manifest(parse_json(answer.body));
  } catch (const std::exception& e) {
    log_line(std::string("the release manifest is not usable: ") + e.what());
    fail(kCheckFailed);
  }
  // The same or an older version counts as no update: a build at 1.4.0 ignores both 1.4.0 and
  // 1.3.9. The dereference relies on parse_release_manifest having refused versions that do not
  // parse.
  if (compare_semver(*parse_semver(release.version), running_version()) <= 0) {
    set_pending(m, std::nullopt);
    return Json{{"available", false}};
  }

  Json info = {{"available", true}, {"version", release.version}};
  if (release.notes) info["notes"] = cut_notes(*release.notes);
  if (release.pub_date) info["publishedAt"] = *release.pub_date;
  // Said with the news, so that nobody waits for a download this build would refuse.
  if (m.public_key.empty()) {
    log_line("this build has no release public key; version " + release.version + " cannot be installed from here");
    info["canVerify"] = false;
  }
  // Comes last because it moves `release` away; `info` and the log line need its fields before
  // that.
  set_pending(m, PendingUpdate{std::move(release), authorization, api_origin});
  return info;
}

// Only asks the gate. install_pending_update takes fresh readings and asks again, since a
// recording may start in between.
Json build_update_status(const UpdatesManager& m, GateReadings r) {
  return Json{{"currentVersion", PARLOVA_VERSION},
              {"canInstall", m.gate->can_install(r.sessions_open, r.mirror_shows_capture)}};
}

void install_pending_update(UpdatesManager& m, App& app, const std::function<GateReadings()>& readings) {
  std::unique_lock install(m.install_lock);
  auto pending = take_pending_update(m);
  if (!pending) fail(kNoPendingUpdate);
  // Refused before anything is downloaded: no package could pass the check.
  if (m.public_key.empty()) fail(kCannotVerify);
  auto r = readings();
  // The guard lives until the function returns, so it covers the download, the verification, the
  // folder swap and the hooks.
  auto guard = m.gate->begin_install(r.sessions_open, r.mirror_shows_capture);
  const auto& release = pending->release;

  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  app.emit("updates:progress", progress("downloading", 0, std::nullopt));

  std::string package;
  try {
    if (!net::transport_allowed(release.url)) throw std::runtime_error("the download address must use https");
    // Taken before the request and tested after the verification, so both together must fit in the
    // 600 seconds, not just the transfer.
    const auto deadline = Clock::now() + kDownloadTimeLimit;
    net::HttpRequest req;
    req.url = release.url;
    req.headers = request_headers("application/octet-stream");
    req.authorization = pending->authorization.get();
    req.authorization_origin = pending->api_origin;
    req.redirects = m.redirects;
    req.max_redirects = 10;
    req.timeout = kDownloadTimeLimit;
    std::optional<std::uint64_t> announced;
    auto on_head = [&](const net::HttpResponse& head) {
      // An error page must not be collected as if it were the package, so a status outside 200 to
      // 299 ends the download.
      if (head.status < 200 || head.status > 299) {
        throw std::runtime_error("the download answered with status " + std::to_string(head.status));
      }
      announced = head.content_length;
    };
    auto on_piece = [&](std::string_view chunk) {
      if (chunk.size() > kMaxPackageBytes - package.size()) return false;
      package.append(chunk);
      // Saturating addition: the count stays at the largest value instead of wrapping to a small
      // one.
      auto room = std::numeric_limits<std::uint64_t>::max() - downloaded;
      downloaded = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : downloaded + chunk.size();
      total = announced;
      app.emit("updates:progress", progress("downloading", downloaded, total));
      return true;
    };
    net::http_fetch(req, on_piece, on_head);
    app.emit("updates:progress", progress("verifying", downloaded, total));
    verify_release_signature(m.public_key, release.signature, release.version, package);
    if (Clock::now() > deadline) throw std::runtime_error("time limit reached");
  } catch (const std::exception& e) {
    log_line(std::string("download refused: ") + e.what());
    fail(kDownloadFailed);
  }

  app.emit("updates:progress", progress("installing", downloaded, total));
  std::filesystem::path installed_dir;
  try {
    // Repeats the check right before unpacking, on the same bytes that install_archive receives.
    verify_release_signature(m.public_key, release.signature, release.version, package);
    // Determined before the folders are swapped and used again below to start the program, so that
    // path leads to the new content.
    installed_dir = m.install_dir ? *m.install_dir : update_package::running_program_dir();
    update_package::install_archive(package, installed_dir, kProgramFileName);
  } catch (const std::exception& e) {
    log_line(std::string("install failed: ") + e.what());
    fail(kInstallFailed);
  }
  log_line("version " + release.version + " installed; the program starts it and ends");
  // From here on errors are only logged: the new version is already in place, so a failed shutdown
  // step must not keep this process running the old one.
  if (m.before_exit) {
    try {
      m.before_exit();
    } catch (const std::exception& e) {
      log_line(std::string("the shutdown sequence failed: ") + e.what());
    } catch (...) {
      log_line("the shutdown sequence failed");
    }
  }
  if (m.start_program) {
    try {
      m.start_program(installed_dir / kProgramFileName, m.program_args);
    } catch (const std::exception& e) {
      // The new version is in place all the same; it runs at the next start.
      log_line(std::string("the new version could not be started: ") + e.what());
    }
  }
  // Without this hook, or with one that returns, control goes back to the caller and the gate
  // guard and install lock are released.
  if (m.end_process) m.end_process();
}

}  // namespace parlova
