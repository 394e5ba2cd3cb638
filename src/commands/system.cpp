#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "commands/command.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/text_util.h"
#include "storage/records.h"
#include "util/uuid.h"

namespace parlova {

namespace {

constexpr std::uintmax_t kTextFileLimit = 262144;

// Window commands act on the calling window; without one (headless) they do nothing.
NativeWindow* calling_window(Invocation& inv) { return inv.app().windows().window(inv.window_label()); }

Json minimize_window(Invocation& inv) {
  if (auto* w = calling_window(inv)) w->minimize();
  return nullptr;
}

Json maximize_window(Invocation& inv) {
  if (auto* w = calling_window(inv)) {
    if (w->is_maximized())
      w->unmaximize();
    else
      w->maximize();
  }
  return nullptr;
}

Json is_maximized(Invocation& inv) {
  auto* w = calling_window(inv);
  return w ? w->is_maximized() : false;
}

Json close_window(Invocation& inv) {
  if (auto* w = calling_window(inv)) {
    // The main window only hides: the program goes on in the tray.
    if (inv.window_label() == "main")
      w->hide();
    else
      w->close();
  }
  return nullptr;
}

Json open_recordings_folder(Invocation& inv) {
  auto id = inv.opt<std::string>("recordingId");
  auto folder = platform::recordings_dir();
  if (!folder) fail("Cannot find home dir");
  if (id) {
    // The id names a file: only one plain name component, so nothing outside the folder is reachable.
    if (!is_plain_name_component(*id)) fail("invalid recording id");
    for (const char* ext : {".webm", ".wav"}) {
      auto target = *folder / (*id + ext);
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
        inv.app().desktop().reveal(target);
        return nullptr;
      }
    }
  }
  inv.app().desktop().open(folder->string());
  return nullptr;
}

Json open_folder(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  // Only an existing folder is opened; a file would be launched by its handler.
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") fail("path may not contain ..");
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) fail("not a folder: " + path);
  inv.app().desktop().open(canonical.string());
  return nullptr;
}

Json open_system_settings(Invocation& inv) {
  auto kind = inv.arg<std::string>("settingsType");
  if (kind != "microphone") return false;
  return inv.app().desktop().open_sound_settings();
}

Json set_auto_launch(Invocation& inv) {
  bool enabled = inv.arg<bool>("enabled");
  platform::set_autostart(enabled, platform::current_executable());
  return nullptr;
}

// Reads a file the user picked in one of our dialogs, or a regular file in the home folder,
// never a device, a pipe or a path that climbs out with "..".
Json read_text_file(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  std::filesystem::path p(path);
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(status)) fail("file does not exist");
  for (const auto& part : p) {
    if (part == "..") fail("path may not contain ..");
  }
  if (!std::filesystem::is_regular_file(status)) fail("not a regular file: " + path);
  auto canonical = std::filesystem::canonical(p, ec);
  if (ec) fail(ec.message());
  bool allowed = inv.app().desktop().was_picked(path) || inv.app().desktop().was_picked(canonical.string());
  if (!allowed) {
    auto home = platform::profile_dir();
    if (home) {
      auto home_canonical = std::filesystem::weakly_canonical(*home, ec);
      auto rel = canonical.lexically_relative(home_canonical);
      allowed = !rel.empty() && *rel.begin() != "..";
    }
  }
  if (!allowed) fail("only files you picked or files in your home folder can be read");
  auto size = std::filesystem::file_size(canonical, ec);
  if (ec) fail(ec.message());
  if (size > kTextFileLimit) {
    fail("file too large (" + std::to_string(size) + " bytes, max " + std::to_string(kTextFileLimit) + ")");
  }
  std::ifstream in(canonical, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > kTextFileLimit) fail("file too large");
  if (!is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  return text;
}

Json show_notification(Invocation& inv) {
  auto title = inv.arg<std::string>("title");
  auto body = inv.arg<std::string>("body");
  inv.app().desktop().notify(title, body);
  return nullptr;
}

Json get_app_version(Invocation&) { return PARLOVA_VERSION; }

}  // namespace

void register_system_commands(CommandTable& table) {
  table.add("minimize_window", Mode::Async, minimize_window);
  table.add("maximize_window", Mode::Async, maximize_window);
  table.add("close_window", Mode::Async, close_window);
  table.add("is_maximized", Mode::Async, is_maximized);
  table.add("open_recordings_folder", Mode::Async, open_recordings_folder);
  table.add("open_folder", Mode::Async, open_folder);
  table.add("show_notification", Mode::Async, show_notification);
  table.add("set_auto_launch", Mode::Async, set_auto_launch);
  table.add("open_system_settings", Mode::Async, open_system_settings);
  table.add("read_text_file", Mode::Async, read_text_file);
  table.add("get_app_version", Mode::Async, get_app_version);
}

}  // namespace parlova
