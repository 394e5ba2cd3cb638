#pragma once
// Runs commands one at a time in the order they arrived. The bridge keeps one lane for the
// synchronous commands of the table (which a desktop shell would run on its UI thread) and
// one for those the table marks `Order::Arrival`.
//
// The lane holds no thread of its own: while it has work, one worker of the pool drains it;
// when it is empty, nothing waits.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/runtime.h"

namespace parlova {

class OrderedLane : public std::enable_shared_from_this<OrderedLane> {
 public:
  explicit OrderedLane(ElasticPool& pool) : pool_(pool) {}

  // Queues the task behind every task posted before it; false once the pool is shutting
  // down (the task then never runs).
  bool post(std::function<void()> task);
  // Tasks posted and not yet finished, the running one included.
  std::size_t backlog();

 private:
  void drain();

  ElasticPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
  bool running_task_ = false;
};

}  // namespace parlova
