/*
 * Stands in for the windows and the desktop by keeping calls and state in plain public members. A
 * test sets the answers beforehand, runs the code, then reads what was recorded. Nothing here
 * locks, so use each object from one thread at a time.
 */
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/window.h"

namespace parlova::testing {

// A window that records what was asked of it.
class FakeWindow : public NativeWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Leaves minimized as it is, so a window can be both visible and minimized until unminimize() is
  // called.
  void show() override { log("show"), visible = true; }
  void hide() override { log("hide"), visible = false; }
  void set_focus() override { log("focus"); }
  bool is_visible() override { return visible; }
  bool is_minimized() override { return minimized; }
  void unminimize() override { log("unminimize"), minimized = false; }
  void minimize() override { log("minimize"), minimized = true; }
  void maximize() override { log("maximize"), maximized = true; }
  void unmaximize() override { log("unmaximize"), maximized = false; }
  bool is_maximized() override { return maximized; }
  void close() override { log("close"); }
  void start_dragging() override { log("drag"); }
  // Logs the call but not the numbers it was given.
  void set_size(double, double) override { log("size"); }

  bool visible = false, minimized = false, maximized = false;
  std::vector<std::string> calls;

 private:
  void log(const char* what) { calls.push_back(what); }
  std::string label_;
};

class FakeWindowHost : public WindowHost {
 public:
  NativeWindow* window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    // Points into the map, whose nodes stay put when other windows are added; it is good until
    // this entry is erased.
    return it == windows.end() ? nullptr : &it->second;
  }
  // A label already present keeps its window, with its state and calls, and that one is returned.
  FakeWindow& add(const std::string& label) { return windows.emplace(label, FakeWindow(label)).first->second; }
  std::map<std::string, FakeWindow> windows;
};

// A desktop that records what it was asked to open and answers dialogs from a script.
class FakeDesktop : public Desktop {
 public:
  void open(const std::string& target) override { opened.push_back(target); }
  void reveal(const std::filesystem::path& file) override { revealed.push_back(file.string()); }
  void notify(const std::string& title, const std::string& body) override { notified.push_back(title + "|" + body); }
  std::optional<std::vector<std::string>> open_dialog(const OpenDialogOptions& options) override {
    last_open = options;
    // An empty next_pick stands for a dismissed dialog, and nothing is remembered. A pick is not
    // used up: later dialogs get the same answer until the test changes it.
    if (next_pick) remember_picked(*next_pick);
    return next_pick;
  }
  std::optional<std::string> save_dialog(const SaveDialogOptions&) override { return std::nullopt; }
  // Keeps only the middle argument; the other two are dropped.
  void message(const std::string&, const std::string& text, const std::string&) override { messages.push_back(text); }
  bool open_sound_settings() override { return has_sound_settings; }
  bool has_tray_host() override { return tray_host; }
  ShortcutsStatus global_shortcuts() override { return shortcuts; }

  std::vector<std::string> opened, revealed, notified, messages;
  std::optional<std::vector<std::string>> next_pick;
  OpenDialogOptions last_open;
  bool has_sound_settings = true;
  bool tray_host = false;
  ShortcutsStatus shortcuts;
};

}  // namespace parlova::testing
