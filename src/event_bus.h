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

// What one window may have waiting before it is cut off: events of any size add up, so the
// bytes are bounded as well as the count.
inline constexpr std::size_t kEventBacklogEvents = 20000;
inline constexpr std::size_t kEventBacklogBytes = 4u << 20;

// One window's connection to the event stream. A window that stops reading is cut off
// once too much is queued for it (more than `limit` events, or more than `byte_limit` bytes
// of names and payloads; a single event alone always fits), rather than letting memory
// grow without bound; the page reconnects and reads the current state again.
class EventSubscriber {
 public:
  explicit EventSubscriber(std::string window, std::size_t limit, std::size_t byte_limit = kEventBacklogBytes)
      : window_(std::move(window)), limit_(limit), byte_limit_(byte_limit) {}
  const std::string& window() const { return window_; }
  // The page load the stream belongs to ("" when the page did not say): it tells whether
  // that page is still there. Set before the subscriber is shared.
  void set_page_load(std::string load) { page_load_ = std::move(load); }
  const std::string& page_load() const { return page_load_; }
  // Has the stream's reader send a keep-alive now, so that a page that went away is noticed.
  void ping();
  bool take_ping();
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
  std::string page_load_;
  bool ping_ = false;
  std::size_t limit_;
  std::size_t byte_limit_;
  std::size_t queued_bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EmittedEvent> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class EventBus {
 public:
  std::shared_ptr<EventSubscriber> subscribe(std::string window, std::size_t limit = kEventBacklogEvents,
                                             std::size_t byte_limit = kEventBacklogBytes, std::string page_load = "");
  void unsubscribe(const std::shared_ptr<EventSubscriber>& subscriber);
  // Sends the event to every window. Never fails: a window that cannot take it is skipped.
  void emit(std::string_view name, const Json& payload);
  void emit_raw(std::string_view name, std::string json_text);
  void close_all();
  std::size_t subscriber_count();
  // Whether a stream of this page load is open. A stream whose page went away is only
  // noticed once something is sent on it, so the streams of that load are pinged first and
  // up to `settle` is given for them to end.
  bool page_load_connected(const std::string& load, std::chrono::milliseconds settle);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventSubscriber>> subscribers_;
};

// Event names travel in the stream's framing, so only plain names are accepted.
bool is_valid_event_name(std::string_view name);

}  // namespace parlova
