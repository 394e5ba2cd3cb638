#include "ipc/ordered_lane.h"

#include <cstdio>

namespace parlova {

bool OrderedLane::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (draining_) return true;
  draining_ = true;
  lock.unlock();
  if (pool_.spawn([self = shared_from_this()] { self->drain(); })) return true;
  // The pool is shutting down: nothing queued here can run any more.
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
    // A task that throws must not leave the lane marked as draining: every later command
    // would wait behind it for good.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[ipc] a command in the ordered lane failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[ipc] a command in the ordered lane failed\n");
    }
  }
}

}  // namespace parlova
