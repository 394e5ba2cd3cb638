#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace parlova {

// A pool that grows when every worker is busy, so that work which waits (a network peer,
// a child process, a timer) never keeps a quick task from starting. Idle workers retire.
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t max_threads = 1024,
                       std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the task; returns false once the pool is shutting down.
  bool spawn(std::function<void()> task);

  // Lets running tasks finish, drops queued ones and waits for every worker to end.
  void shutdown();

  // Waits until no task is queued or running (tasks they spawn included), at most `limit`;
  // false when some still were.
  bool wait_idle(std::chrono::milliseconds limit);

  std::size_t thread_count();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  bool stopping_ = false;
};

}  // namespace parlova
