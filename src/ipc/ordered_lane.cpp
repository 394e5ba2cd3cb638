#include "ipc/ordered_lane.h"

#include <array>

namespace parlova {

bool OrderedLane::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (draining_) return true;
  draining_ = true;
  lock.unlock();
  if (pool_.spawn([self = shared_from_this()] { self->drain(); })) return true;
  lock.lock();
  draining_ = false;
  queue_.clear();
  return false;
}

std::size_t OrderedLane::backlog() {
  std::lock_guard lock(mutex_);
  return queue_.size() + (running_task_ ? 1 : 0);
}

void OrderedLane::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      running_task_ = false;
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      running_task_ = true;
    }
    task();
  }
}

bool runs_in_order(std::string_view command) {
  static constexpr std::array<std::string_view, 5> kSettings = {
      "get_config", "save_config", "get_transcription_config", "save_transcription_config", "get_deepgram_api_key"};
  for (auto name : kSettings) {
    if (name == command) return true;
  }
  return false;
}

}  // namespace parlova
