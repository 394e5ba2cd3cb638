#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "commands/command.h"
#include "storage/text_file.h"
#include "platform/app_icon.h"
#include "platform/autostart.h"
#include "platform/log_copy.h"
#include "platform/page_watch.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/text_util.h"
#include "storage/records.h"
#include "util/page_log.h"
#include "util/uuid.h"

namespace parlova {

namespace {

// Window commands act on the calling window; without one (headless) they do nothing.
NativeWindow* calling_window(Invocation& inv) { return inv.app().windows().window(inv.window_label()); }

// The main page answers the core's question over the event stream (see PageWatch).
Json page_alive(Invocation& inv) {
  if (inv.window_label() != "main") return nullptr;
  if (auto watch = inv.app().states().find<PageWatch>()) watch->answered();
  return nullptr;
}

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

// Whether the calling page lives in a window of ours, with its dialogs and window buttons,
// or in a browser tab (headless), where the page must do without them.
Json window_host(Invocation& inv) { return Json{{"nativeWindow", calling_window(inv) != nullptr}}; }

// The window's own close request, as the desktop's close button sends it: the handler the
// start-up gave each window decides what a close does (see MainWindowClose in lib.h).
Json close_window(Invocation& inv) {
  if (auto* w = calling_window(inv)) w->close();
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
  if (path.empty()) fail("no path to open");
  // Folders open in the file manager and files with their program; the opener gets the path
  // as one argument, and one that starts with "-" would read as an option of its own.
  inv.app().desktop().open(path.front() == '-' ? "./" + path : path);
  return nullptr;
}

Json open_system_settings(Invocation& inv) {
  auto kind = inv.arg<std::string>("settingsType");
  if (kind != "microphone") return false;
  return inv.app().desktop().open_sound_settings();
}

Json set_auto_launch(Invocation& inv) {
  bool enabled = inv.arg<bool>("enabled");
  std::optional<std::filesystem::path> icon;
  if (enabled) {
    if (auto theme = platform::ensure_app_icons()) icon = platform::app_icon_file(*theme, 256);
  }
  platform::set_autostart(enabled, platform::current_executable(), icon);
  return nullptr;
}

Json read_text_file(Invocation& inv) { return read_user_text_file(inv.arg<std::string>("path")); }

Json show_notification(Invocation& inv) {
  auto title = inv.arg<std::string>("title");
  auto body = inv.arg<std::string>("body");
  inv.app().tell({"", title, body});
  return nullptr;
}

// The notices no desktop notification could show, for the page to say; each is given once.
Json take_kept_notices(Invocation& inv) {
  Json out = Json::array();
  for (const auto& n : inv.app().take_kept_notices()) out.push_back({{"kind", n.kind}, {"title", n.title}, {"body", n.body}});
  return out;
}

Json get_app_version(Invocation&) { return PARLOVA_VERSION; }

// Where the log can be read: the file it is copied to, or null when it is only on the
// terminal that started the program.
Json log_location(Invocation&) {
  auto file = platform::log_copy_file();
  return Json{{"file", file ? Json(file->string()) : Json(nullptr)}};
}

// What the page's console said, for the core's log: {"entries": [{level, text}], "leftOut": n}.
Json log_page_messages(Invocation& inv) {
  auto list = inv.arg<Json>("entries");
  if (!list.is_array()) fail("invalid args `entries` for command `log_page_messages`: expected a list of {level, text}");
  std::vector<PageLogEntry> entries;
  entries.reserve(std::min<std::size_t>(list.size(), 64));
  for (const auto& item : list) {
    const Json* level = item.is_object() && item.contains("level") ? &item["level"] : nullptr;
    const Json* text = item.is_object() && item.contains("text") ? &item["text"] : nullptr;
    if (!level || !level->is_string() || !is_page_log_level(level->get_ref<const std::string&>()) || !text || !text->is_string()) {
      fail("invalid args `entries` for command `log_page_messages`: each entry is {level: \"error\", \"warn\" or \"info\", text}");
    }
    entries.push_back({level->get<std::string>(), text->get<std::string>()});
  }
  auto left_out = inv.opt<std::uint64_t>("leftOut").value_or(0);
  page_log().write(inv.window_label(), entries, static_cast<std::size_t>(std::min<std::uint64_t>(left_out, 1u << 30)));
  return nullptr;
}

}  // namespace

void register_system_commands(CommandTable& table) {
  table.add("page_alive", Mode::Sync, page_alive);
  table.add("minimize_window", Mode::Async, minimize_window);
  table.add("maximize_window", Mode::Async, maximize_window);
  table.add("close_window", Mode::Async, close_window);
  table.add("is_maximized", Mode::Async, is_maximized);
  table.add("window_host", Mode::Sync, window_host);
  table.add("open_recordings_folder", Mode::Async, open_recordings_folder);
  table.add("open_folder", Mode::Async, open_folder);
  table.add("show_notification", Mode::Async, show_notification);
  table.add("take_kept_notices", Mode::Async, take_kept_notices);
  table.add("set_auto_launch", Mode::Async, set_auto_launch);
  table.add("open_system_settings", Mode::Async, open_system_settings);
  table.add("read_text_file", Mode::Async, read_text_file);
  table.add("get_app_version", Mode::Async, get_app_version);
  table.add("log_page_messages", Mode::Async, log_page_messages);
  table.add("log_location", Mode::Async, log_location);
}

}  // namespace parlova
