#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "commands/command.h"
#include "storage/settings.h"
#include "platform/app_icon.h"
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

// Whether the calling page lives in a window of ours, with its dialogs and window buttons,
// or in a browser tab (headless), where the page must do without them.
Json window_host(Invocation& inv) { return Json{{"nativeWindow", calling_window(inv) != nullptr}}; }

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

// The program's own secrets, which the page must never see although the user may open them:
// the key files in the settings folder (and the hidden copies a save writes first), and the
// process's own /proc entries (its environment holds keys too). Judged on the opened file,
// so a link, a hard link or /proc/self/fd leads to the same refusal.
bool is_own_secret(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  if (fs.f_type == PROC_SUPER_MAGIC) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    if (ec || target.rfind("/proc/", 0) != 0) return true;
    const std::string owner = target.substr(6, target.find('/', 6) - 6);
    if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) return false;
    // Our own pid, or one of our threads' ids, which /proc also lists at the top.
    return owner == std::to_string(::getpid()) || std::filesystem::exists("/proc/self/task/" + owner, ec);
  }
  std::optional<std::filesystem::path> dir;
  try {
    dir = app_data_dir();
  } catch (const CommandError&) {
    return false;  // no settings folder: no key files
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool key_file = name == "api-keys.json" || name == "device_token" ||
                          name.rfind(".api-keys.json", 0) == 0 || name.rfind(".device_token", 0) == 0;
    if (!key_file) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) return true;
  }
  return false;
}

// Any path may be read, but only a regular file: a pipe or a device would block the command
// or never end. The file is examined before it is opened, so a device is never even opened,
// and the opened file is checked to be the one examined.
Json read_text_file(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  struct stat before {};
  if (path.empty() || ::stat(path.c_str(), &before) != 0) fail("file does not exist");
  if (S_ISDIR(before.st_mode)) fail(std::strerror(EISDIR));
  if (!S_ISREG(before.st_mode)) fail("not a regular file: " + path);
  auto too_large = [](std::uint64_t size) {
    fail("file too large (" + std::to_string(size) + " bytes, max " + std::to_string(kTextFileLimit) + ")");
  };
  if (static_cast<std::uint64_t>(before.st_size) > kTextFileLimit) too_large(static_cast<std::uint64_t>(before.st_size));

  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) fail(std::strerror(errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    fail("the file changed while it was opened: " + path);
  }
  if (is_own_secret(fd)) fail("access denied: " + path + " holds the program's own secrets");
  // One byte more than the limit tells a file that grew since it was examined.
  std::string text(kTextFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kTextFileLimit) too_large(std::max<std::uint64_t>(got, static_cast<std::uint64_t>(opened.st_size)));
  text.resize(got);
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
  table.add("window_host", Mode::Sync, window_host);
  table.add("open_recordings_folder", Mode::Async, open_recordings_folder);
  table.add("open_folder", Mode::Async, open_folder);
  table.add("show_notification", Mode::Async, show_notification);
  table.add("set_auto_launch", Mode::Async, set_auto_launch);
  table.add("open_system_settings", Mode::Async, open_system_settings);
  table.add("read_text_file", Mode::Async, read_text_file);
  table.add("get_app_version", Mode::Async, get_app_version);
}

}  // namespace parlova
