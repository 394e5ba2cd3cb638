#include "storage/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "errors.h"
#include "platform/paths.h"
#include "util/temp_file.h"
#include "util/text_util.h"
#include "util/time_text.h"

namespace fs = std::filesystem;

namespace parlova {

namespace {

const char* const kAppConfig = "appConfig.json";
const char* const kTranscriptionConfig = "transcriptionConfig.json";

const char* const kSummaryTemplate =
    "Act as a chief of staff who is an expert at synthesizing meetings. Write an executive summary in the same "
    "language as the transcript (translate the headings too) with TL;DR, decisions, next steps, risks, open "
    "questions and key mentions. Do not invent data.\n"
    "\n"
    "Title: {title}\n"
    "Date: {date}\n"
    "Duration: {duration}\n"
    "\n"
    "Transcript:\n"
    "{transcript}";

// Objects with their members in ascending byte order of the keys, at every level. The
// depth is bounded so that no settings value can run the recursion off the stack.
Json sorted(const Json& v, std::size_t depth = 0) {
  if (depth > kMaxJsonDepth) fail("settings nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  if (v.is_object()) {
    std::map<std::string, const Json*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, child] : members) out[k] = sorted(*child, depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sorted(item, depth + 1));
    return out;
  }
  return v;
}

Json transcription_defaults() {
  return Json{{"enabled", false},          {"language", "en"},        {"modelType", "deepgram"},
              {"selectedModel", "nova-3"}, {"autoTranscribe", false}, {"webhookEnabled", false}};
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Json parse_document(const std::string& text) {
  if (!is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  // The JSON reader would skip a byte-order mark; a document starting with one is refused.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) fail("expected value at line 1 column 1");
  try {
    return sorted(parse_json(text));
  } catch (const JsonReadError& e) {
    fail(e.what());
  }
}

Json load_document(const char* name, Json (*defaults)()) {
  ensure_app_data_dir();
  fs::path file = app_data_dir() / name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return defaults();
  return parse_document(read_file(file));
}

std::mutex& save_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::mutex> locks;
  std::lock_guard g(guard);
  return locks[name];
}

[[noreturn]] void fail_errno() { fail(std::strerror(errno)); }

// A document that exists but does not read (a syntax error, bad UTF-8, no access) may hold
// the user's keys: it goes to a name of its own beside it, owner-only, before a save
// replaces it. Returns where it went; nothing when the document reads or is absent.
std::optional<fs::path> move_aside_if_unreadable(const fs::path& dir, const char* name) {
  const fs::path file = dir / name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  try {
    parse_document(read_file(file));
    return std::nullopt;
  } catch (const CommandError&) {
  }
  const std::string stem = fs::path(name).stem().string();
  std::string stamp = now_rfc3339().substr(0, 19);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  for (int n = 0; n < 100; ++n) {
    fs::path aside = dir / (stem + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "") + ".json");
    // link() refuses an existing name, so an earlier copy set aside is never replaced.
    if (::link(file.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      fail("could not keep the unreadable " + std::string(name) + ": " + std::strerror(errno));
    }
    ::chmod(aside.c_str(), 0600);
    std::fprintf(stderr, "[config] %s could not be read; kept as %s\n", name, aside.c_str());
    return aside;
  }
  fail("could not keep the unreadable " + std::string(name));
}

std::optional<fs::path> save_document(const char* name, const Json& config) {
  const std::string text = to_json_pretty(sorted(config));
  const fs::path dir = ensure_app_data_dir();
  const fs::path file = dir / name;
  std::lock_guard serial(save_lock(name));
  const auto aside = move_aside_if_unreadable(dir, name);

  // A new file takes the old one's place only once it is complete on disk.
  try {
    replace_file_whole(file, text);
  } catch (const std::system_error& e) {
    fail(e.code().message());
  }
  return aside;
}

}  // namespace

fs::path app_data_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) fail("Cannot find data dir");
  return *base / "Parlova";
}

fs::path ensure_app_data_dir() {
  auto dir = app_data_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) fail(ec.message());
  // The folder holds API keys: only its owner may enter it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno();
  return dir;
}

Json default_app_config() {
  return sorted(Json{
      {"transcription", transcription_defaults()},
      {"recording", {{"saveRecording", true}, {"autoTranscribe", false}, {"webhookEnabled", false}}},
      {"meetingSummary", {{"enabledPromptOnStop", true}, {"executivePromptTemplate", kSummaryTemplate}}},
      {"meetingDetection",
       {{"enabled", false},
        {"sensitivity", "low"},
        {"checkInterval", 500},
        {"confirmationIntervals", 3},
        {"autoStartRecording", true}}},
  });
}

Json default_transcription_config() { return sorted(transcription_defaults()); }

Json load_app_config() { return load_document(kAppConfig, default_app_config); }
Json load_transcription_config() { return load_document(kTranscriptionConfig, default_transcription_config); }
std::optional<fs::path> save_app_config(const Json& config) { return save_document(kAppConfig, config); }
std::optional<fs::path> save_transcription_config(const Json& config) {
  return save_document(kTranscriptionConfig, config);
}

void sweep_settings_leftovers() {
  auto base = platform::local_app_data_dir();
  if (!base) return;
  const fs::path dir = *base / "Parlova";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // no folder yet: nothing was ever saved
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    for (const char* doc : {kAppConfig, kTranscriptionConfig}) {
      std::error_code type_ec;
      if (is_replace_temporary(name, doc) && it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

bool tray_prefers_spanish() {
  try {
    auto base = platform::local_app_data_dir();
    if (!base) return false;
    Json doc = parse_document(read_file(*base / "Parlova" / kAppConfig));
    auto locale = doc.value(Json::json_pointer("/appearance/locale"), Json());
    return locale.is_string() && locale.get<std::string>() == "es";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace parlova
