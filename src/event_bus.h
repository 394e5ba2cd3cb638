#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace parlova {

struct EmittedEvent {
  std::string name;
  std::string data;  // JSON text of the payload
};

// One window's connection to the event stream. A window that stops reading is cut off
// once too much is queued for it, rather than letting memory grow without bound; the page
// reconnects and reads the current state again.
class EventSubscriber {
 public:
  explicit EventSubscriber(std::string window, std::size_t limit) : window_(std::move(window)), limit_(limit) {}
  const std::string& window() const { return window_; }
  // Waits up to `timeout` for the next event; nothing on timeout or once closed.
  std::optional<EmittedEvent> next(std::chrono::milliseconds timeout);
  // Without waiting: the next event, or nothing.
  std::optional<EmittedEvent> try_next();
  bool closed();
  void close();
  void push(const EmittedEvent& event);
  // Called, outside the subscriber's lock, after every push and on close: lets a reader
  // that does not wait on next() learn that there is something to read.
  void set_waker(std::function<void()> wake);

 private:
  std::string window_;
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EmittedEvent> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class EventBus {
 public:
  std::shared_ptr<EventSubscriber> subscribe(std::string window, std::size_t limit = 20000);
  void unsubscribe(const std::shared_ptr<EventSubscriber>& subscriber);
  // Sends the event to every window. Never fails: a window that cannot take it is skipped.
  void emit(std::string_view name, const Json& payload);
  void emit_raw(std::string_view name, std::string json_text);
  void close_all();
  std::size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventSubscriber>> subscribers_;
};

// Event names travel in the stream's framing, so only plain names are accepted.
bool is_valid_event_name(std::string_view name);

}  // namespace parlova
