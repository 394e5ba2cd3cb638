/*
 * Works out the per-user folders from environment variables, falling back to paths under the home
 * folder or to the temporary folder. Nothing is created or checked on disk, and the environment is
 * read anew at each call.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace parlova::platform {
namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;  // relative values are ignored, as XDG asks
  return std::filesystem::path(v);
}
}  // namespace

std::optional<std::filesystem::path> profile_dir() {
  if (auto home = env_path("HOME")) return home;
  // The account database answers when HOME is unset, empty or relative. The path copies the text,
  // since a later lookup may overwrite the passwd record.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto p = env_path("XDG_CONFIG_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto p = env_path("XDG_DATA_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path runtime_dir() {
  if (auto p = env_path("XDG_RUNTIME_DIR")) return *p;
  // The user id keeps users who share a temporary folder apart: for uid 1000 without TMPDIR this
  // is /tmp/parlova-1000.
  return temp_dir() / ("parlova-" + std::to_string(getuid()));
}

std::filesystem::path temp_dir() {
  if (auto p = env_path("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> parlova_home() {
  if (auto home = profile_dir()) return *home / "Parlova";
  return std::nullopt;
}

std::optional<std::filesystem::path> recordings_dir() {
  if (auto base = parlova_home()) return *base / "Recordings";
  return std::nullopt;
}

}  // namespace parlova::platform
