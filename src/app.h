#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "event_bus.h"
#include "util/json.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "util/runtime.h"
#include "state_registry.h"

namespace parlova {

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
};

}  // namespace parlova
