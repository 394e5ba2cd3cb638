#pragma once
#include <memory>
#include <string_view>

#include "event_bus.h"
#include "json.h"
#include "platform/window.h"
#include "runtime.h"
#include "state_registry.h"

namespace parlova {

// The application handle: managed states, the event bus to every window, the windows
// themselves and the async run time.
class App {
 public:
  App() : windows_(std::make_shared<HeadlessWindowHost>()) {}

  StateRegistry& states() { return states_; }
  EventBus& events() { return events_; }
  ElasticPool& runtime() { return runtime_; }
  WindowHost& windows() { return *windows_; }
  void set_window_host(std::shared_ptr<WindowHost> host) { windows_ = std::move(host); }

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
};

}  // namespace parlova
