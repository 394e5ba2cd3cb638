/*
 * Runs queued tasks on detached threads that are started on demand and end after idling. One mutex
 * guards the queue and the counters; a worker gives it up while it waits or runs a task. Detached
 * threads cannot be joined, so shutdown waits for the thread count to reach zero, and the
 * destructor calls it so that no worker outlives the members it uses.
 */
#include "util/runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace parlova {

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() { shutdown(); }

bool ElasticPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, hence the comparison with the queue length:
  // one idle worker and two queued tasks call for another thread.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    // Counted before the thread runs, so that a shutdown in between waits for it too.
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      --threads_;  // the queued task waits for a worker that is already running
    }
  }
  work_cv_.notify_one();
  return true;
}

void ElasticPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // retired after being idle
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed\n");
    }
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
    if (--running_ == 0 && queue_.empty()) done_cv_.notify_all();
  }
  // Done under the lock, so shutdown cannot see zero and let the pool be destroyed before the
  // notification is made.
  --threads_;
  done_cv_.notify_all();
}

void ElasticPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  work_cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool ElasticPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A queued task with no worker left to take it (none could be started) never runs.
  return done_cv_.wait_for(lock, limit, [this] { return running_ == 0 && (queue_.empty() || threads_ == 0); });
}

std::size_t ElasticPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace parlova
