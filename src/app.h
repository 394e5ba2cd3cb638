#pragma once
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_bus.h"
#include "util/json.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "util/runtime.h"
#include "state_registry.h"

namespace parlova {

// A notice for the user. `kind` names the core's own notices, which a page says in its own
// language; the title and body are the texts a desktop notification shows.
struct Notice {
  std::string kind;
  std::string title;
  std::string body;
};

// The application handle: managed states, the event bus to every window, the windows
// themselves and the async run time.
class App {
 public:
  App() : windows_(std::make_shared<HeadlessWindowHost>()), desktop_(std::make_shared<HeadlessDesktop>()) {}

  StateRegistry& states() { return states_; }
  EventBus& events() { return events_; }
  ElasticPool& runtime() { return runtime_; }
  WindowHost& windows() { return *windows_; }
  void set_window_host(std::shared_ptr<WindowHost> host) { windows_ = std::move(host); }
  Desktop& desktop() { return *desktop_; }
  void set_desktop(std::shared_ptr<Desktop> desktop) { desktop_ = std::move(desktop); }

  // Asks the event loop to end the process with this code, after the shutdown sequence.
  void request_exit(int code) {
    std::function<void(int)> handler;
    {
      std::lock_guard lock(exit_mutex_);
      handler = exit_handler_;
    }
    if (handler) handler(code);
  }
  void set_exit_handler(std::function<void(int)> handler) {
    std::lock_guard lock(exit_mutex_);
    exit_handler_ = std::move(handler);
  }

  // Sends an event to every window; a window that cannot take it is skipped.
  void emit(std::string_view event, const Json& payload) { events_.emit(event, payload); }

  // Says a notice as a desktop notification. One the desktop cannot show is logged and kept
  // for the page, which is told ("notices:kept") and shows it the next time it is seen.
  // Answers whether the desktop showed it. Calls the desktop: not from the window's thread.
  bool tell(const Notice& notice) {
    try {
      desktop().notify(notice.title, notice.body);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[notice] no desktop notification (%s): %s: %s\n", e.what(), notice.title.c_str(),
                   notice.body.c_str());
    }
    {
      std::lock_guard lock(notices_mutex_);
      // A page that never comes back must not let them pile up: the latest few are what counts.
      if (kept_notices_.size() >= kKeptNotices) kept_notices_.erase(kept_notices_.begin());
      kept_notices_.push_back(notice);
    }
    emit("notices:kept", nullptr);
    return false;
  }
  // The notices kept so far, oldest first; each is handed out once.
  std::vector<Notice> take_kept_notices() {
    std::lock_guard lock(notices_mutex_);
    return std::exchange(kept_notices_, {});
  }

  template <class T>
  T& state() {
    auto s = states_.find<T>();
    if (!s) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *s;
  }

 private:
  StateRegistry states_;
  EventBus events_;
  ElasticPool runtime_;
  std::shared_ptr<WindowHost> windows_;
  std::shared_ptr<Desktop> desktop_;
  std::mutex exit_mutex_;
  std::function<void(int)> exit_handler_;
  static constexpr std::size_t kKeptNotices = 16;
  std::mutex notices_mutex_;
  std::vector<Notice> kept_notices_;
};

}  // namespace parlova
