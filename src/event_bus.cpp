/*
 * Fans named events out to the subscribers of a bus. emit() turns a payload into JSON text,
 * emit_raw() copies the subscriber list under the bus lock, and push() queues a copy for each
 * subscriber, whose reader takes it with next() or try_next(). Bus and subscriber each have their
 * own mutex, and wakers run with neither held, so a waker may call back into both. Closing is
 * one-way: a closed subscriber accepts no more events.
 */
#include "event_bus.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace parlova {

std::optional<EmittedEvent> EventSubscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return std::nullopt;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  // Must mirror what push() added; moving the event out keeps both sizes, so an empty queue always
  // counts 0 bytes.
  queued_bytes_ -= event.name.size() + event.data.size();
  return event;
}

// Does not look at closed_: events queued before close() can still be drained here, while next()
// ends at once.
std::optional<EmittedEvent> EventSubscriber::try_next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= event.name.size() + event.data.size();
  return event;
}

void EventSubscriber::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool EventSubscriber::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EventSubscriber::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    wake = wake_;
  }
  if (wake) wake();
}

void EventSubscriber::push(const EmittedEvent& event) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::size_t size = event.name.size() + event.data.size();
    // With a byte limit of 100 and 60 bytes queued, an event of 40 still fits and one of 41 closes
    // the subscriber. The backlog is dropped with it, so the reader sees the end rather than a
    // stream with a gap.
    if (queue_.size() >= limit_ || (!queue_.empty() && queued_bytes_ + size > byte_limit_)) {
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    } else {
      queue_.push_back(event);
      queued_bytes_ += size;
    }
    cv_.notify_all();
    wake = wake_;
  }
  if (wake) wake();
}

void EventSubscriber::ping() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ping_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

// Reading clears the flag, so several pings before the reader looks count as one.
bool EventSubscriber::take_ping() {
  std::lock_guard lock(mutex_);
  return std::exchange(ping_, false);
}

bool EventBus::page_load_connected(const std::string& load, std::chrono::milliseconds settle) {
  if (load.empty()) return false;
  auto streams_of_load = [this, &load] {
    std::vector<std::shared_ptr<EventSubscriber>> out;
    std::lock_guard lock(mutex_);
    for (const auto& sub : subscribers_) {
      if (sub->page_load() == load && !sub->closed()) out.push_back(sub);
    }
    return out;
  };
  // The first bytes sent to a peer that closed are still taken by the system; the reset
  // they bring back fails the next ones, which ends the stream. So it is pinged again.
  const auto until = std::chrono::steady_clock::now() + settle;
  for (int round = 0;; ++round) {
    auto streams = streams_of_load();
    if (streams.empty()) return false;
    // Streams still open after `settle` count as connected; with a `settle` of zero this answers
    // before any ping is sent.
    if (std::chrono::steady_clock::now() >= until) return true;
    // Rounds are 20 ms apart, so a ping goes out about every 100 ms.
    if (round % 5 == 0) {
      for (auto& sub : streams) sub->ping();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<EventSubscriber> EventBus::subscribe(std::string window, std::size_t limit, std::size_t byte_limit,
                                                     std::string page_load) {
  auto sub = std::make_shared<EventSubscriber>(std::move(window), limit, byte_limit);
  sub->set_page_load(std::move(page_load));
  std::lock_guard lock(mutex_);
  subscribers_.push_back(sub);
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<EventSubscriber>& subscriber) {
  // Closed before it leaves the list: an emit that already copied the list may still call push(),
  // which then returns without queueing.
  subscriber->close();
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void EventBus::emit(std::string_view name, const Json& payload) { emit_raw(name, to_json_text(payload)); }

void EventBus::emit_raw(std::string_view name, std::string json_text) {
  if (!is_valid_event_name(name)) return;
  EmittedEvent event{std::string(name), std::move(json_text)};
  std::vector<std::shared_ptr<EventSubscriber>> targets;
  {
    std::lock_guard lock(mutex_);
    targets = subscribers_;
  }
  for (auto& sub : targets) sub->push(event);
}

void EventBus::close_all() {
  std::vector<std::shared_ptr<EventSubscriber>> targets;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list, so close() and its wakers run without the bus lock.
    targets.swap(subscribers_);
  }
  for (auto& sub : targets) sub->close();
}

std::size_t EventBus::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '/' || c == '.';
  });
}

}  // namespace parlova
