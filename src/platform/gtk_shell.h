#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/window.h"

namespace parlova {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  std::string accelerator;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string address;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// What the program offers the desktop once its first page is up: the tray menu and the
// global shortcuts, with what to do when they are used or cannot be had.
struct DesktopHooks {
  std::vector<TrayItem> tray;
  std::function<void(const std::string& id)> tray_item;
  std::function<void(const std::string& why)> tray_failed;
  // Whether a tray host is there: once when first known, then at every change.
  std::function<void(bool present)> tray_host;
  std::vector<Shortcut> shortcuts;
  std::function<void(const Shortcut&, bool pressed)> shortcut;
  std::function<void(const Shortcut&, const std::string& why)> shortcut_failed;
};

// The desktop shell on Linux: GTK windows holding WebKit views of the core's own page, the
// status-notifier tray, X11 key grabs or the desktop portal for the global shortcuts,
// libnotify and GTK dialogs.
// Everything GTK runs on the main thread; calls from other threads are handed to it.
class GtkShell {
 public:
  // Whether the environment names a display; create() may still fail to open it.
  static bool display_named();
  // What GTK needs settled for the whole process: the user's locale for GTK's own texts, with
  // numbers written and read the C way (the core's JSON and number formats), and drawing
  // without OpenGL. Call on the main thread before the core's own threads start, since
  // setting the locale or the environment races with everything that reads them; create()
  // then leaves both alone.
  static void prepare_process();
  // Initialises GTK and the web context on the calling thread; nothing when no display can
  // be opened. The page origin is given later, before any window is made.
  static std::unique_ptr<GtkShell> create();
  // The core's own origin: the only pages the windows show and grant the microphone to.
  void set_origin(const std::string& own_origin);
  ~GtkShell();

  std::shared_ptr<WindowHost> window_host();
  std::shared_ptr<Desktop> desktop();

  // The program's icon (an icon theme folder, see platform/app_icon.h) for every window and
  // the tray; call before the windows and the tray are made.
  void set_app_icon(const std::filesystem::path& theme_dir);
  void create_window(const WindowConfig& config);
  // Runs `work` on the main thread once the first window's page has loaded and drawn (when
  // the later windows' pages load, see create_window), so that what the first paint does
  // not need stays off its path.
  void after_first_page(std::function<void()> work);
  // Ends the web process that runs every window's page, and waits until it is asked to; the
  // windows stay, blank, until load_pages(). For a page that no longer answers, or whose media
  // stack can no longer be trusted.
  void end_pages();
  // Loads every window's page again, in a new web process when the last one ended.
  void load_pages();
  // `handler` runs on the main thread when the pages' web process ended without end_pages()
  // (a crash); the pages are then loaded again by the shell itself.
  void on_pages_lost(std::function<void()> handler);
  // A close request on the window (the system's, or the window's close()) runs `handler` on
  // the main thread instead of destroying the window.
  void on_close_request(const std::string& label, std::function<void()> handler);
  // Meets the desktop (platform/desktop_services.h) and returns at once: the tray icon with
  // its menu is made once a tray host is there, never where none is; the shortcuts are
  // grabbed on X11 and asked of the desktop portal elsewhere.
  void connect_desktop(DesktopHooks hooks);

  // Calls `on_signal` on the main thread when the process gets SIGINT, SIGTERM or SIGHUP.
  void watch_termination_signals(std::function<void()> on_signal);

  // Runs the event loop until quit(); returns the code given to quit().
  int run();
  // Ends the loop from any thread, after `before_exit` has run on the main thread.
  void quit(int code, std::function<void()> before_exit);

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlova
