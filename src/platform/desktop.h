#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace parlova {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// One of the program's system-wide key combinations. Two are equal when their modifiers
// and key are; the id names it to the desktop portal, the description to the user there.
struct Shortcut {
  bool control = false;
  bool shift = false;
  char key = 0;      // lower-case letter
  std::string text;  // "Ctrl+Shift+R"
  std::string id;    // "record"
  std::string description;
  bool operator==(const Shortcut& o) const { return control == o.control && shift == o.shift && key == o.key; }
};

// How the global shortcuts reach the program on this desktop: X11 key grabs, the desktop
// portal, none at all, or not known yet.
enum class ShortcutWay { pending, x11, portal, none };

struct ShortcutsStatus {
  ShortcutWay way = ShortcutWay::none;
  // With X11 or the portal: the ids of the shortcuts the desktop did not give the program.
  std::vector<std::string> unavailable;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// The desktop around the program: the system's handler for files and addresses, the file
// manager, notifications and native dialogs. Failures throw std::runtime_error with the
// system's reason.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens a folder, file or web address with the system's handler, without a shell.
  virtual void open(const std::string& target) = 0;
  // Shows a file in the file manager, selected where the file manager can do that.
  virtual void reveal(const std::filesystem::path& file) = 0;
  // Shows a desktop notification; throws when none can be shown (no notification service).
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // The chosen paths, or nothing when the user cancelled.
  virtual std::optional<std::vector<std::string>> open_dialog(const OpenDialogOptions& options) = 0;
  virtual std::optional<std::string> save_dialog(const SaveDialogOptions& options) = 0;
  virtual void message(const std::string& title, const std::string& text, const std::string& kind) = 0;
  // Opens the desktop's sound settings; false when no known settings program exists.
  virtual bool open_sound_settings() = 0;
  // Whether a tray host shows the program's tray icon, as last seen. A desktop that cannot
  // tell has none, so that nothing is hidden where no tray could bring it back.
  virtual bool has_tray_host() { return false; }
  virtual ShortcutsStatus global_shortcuts() { return {}; }

  // Files the user picked in one of the core's dialogs during this run.
  void remember_picked(const std::vector<std::string>& paths) {
    std::lock_guard lock(picked_mutex_);
    picked_.insert(paths.begin(), paths.end());
  }
  bool was_picked(const std::string& path) {
    std::lock_guard lock(picked_mutex_);
    return picked_.count(path) > 0;
  }

 private:
  std::mutex picked_mutex_;
  std::set<std::string> picked_;
};

// Without a window there is nothing to show: opening succeeds and does nothing, a
// notification fails so that the page says it, dialogs fail so the page can fall back to its
// own file input.
class HeadlessDesktop final : public Desktop {
 public:
  void open(const std::string&) override {}
  void reveal(const std::filesystem::path&) override {}
  void notify(const std::string&, const std::string&) override {
    throw std::runtime_error("there is no desktop to show notifications on");
  }
  std::optional<std::vector<std::string>> open_dialog(const OpenDialogOptions&) override { no_dialogs(); }
  std::optional<std::string> save_dialog(const SaveDialogOptions&) override { no_dialogs(); }
  void message(const std::string&, const std::string&, const std::string&) override { no_dialogs(); }
  bool open_sound_settings() override { return false; }

 private:
  [[noreturn]] static void no_dialogs() { throw std::runtime_error("native dialogs are not available without a window"); }
};

}  // namespace parlova
