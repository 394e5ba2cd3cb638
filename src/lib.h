#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "platform/gtk_shell.h"

namespace parlova {

inline constexpr const char* kProductName = "Parlova";
inline constexpr const char* kIdentifier = "com.parlova.app";

// Creates every managed state in start-up order; the database is opened here, so a
// failure to open it throws before anything else starts.
void create_managed_states(App& app);

// Stops what runs in the background before the process ends. Never fails.
void shutdown_services(App& app);
// The tray's quit: the shutdown sequence, then the exit with code 0.
void shutdown_and_exit(App& app);

Shortcut record_shortcut();
Shortcut widget_shortcut();
// Both, described for the desktop in Spanish or English.
std::vector<Shortcut> global_shortcuts(bool spanish);

// The tray menu, top to bottom, in Spanish or English.
std::vector<TrayItem> tray_menu_items(bool spanish);
void handle_tray_menu_event(App& app, std::string_view id);
void handle_global_shortcut(App& app, const Shortcut& shortcut, bool pressed);
// Restores, shows and focuses; each request is tried even when an earlier one failed.
void show_and_focus_window(NativeWindow& window);
void toggle_widget_window(App& app);

// What a close request on the main window does (its close button, Alt+F4, the dock's quit).
// With a tray host the window hides, and the tray brings it back. Without one nothing could,
// so the program ends as a program without a tray does, by `quit` (the tray's quit
// sequence); while a recording runs the window is minimised instead, and the user is told
// once for each recording that it goes on, so that a close never ends a recording. Runs on
// the main thread; `quit` must return at once.
class MainWindowClose {
 public:
  MainWindowClose(App& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {}
  void operator()();

 private:
  App& app_;
  std::function<void()> quit_;
  std::mutex mutex_;
  // The recording sessions the last notice was about.
  std::optional<std::set<std::string>> told_;
};

// Shows the main window again when the tray host goes while the window is hidden: without
// the tray nothing else could bring it back.
void tray_host_changed(App& app, bool present);

// The program: start-up, serving, and the event loop until the process is asked to end.
// Answers the exit code when start-up ends it; after a start it ends the process itself,
// once the shutdown sequence has run, without returning.
int run(int argc, char** argv);

}  // namespace parlova
