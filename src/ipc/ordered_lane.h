#pragma once
// Commands that must run one at a time in the order they arrived: the synchronous commands
// of the table (which a desktop shell would run on its UI thread) and the settings
// documents' commands, so that two saves sent in order land in that order and a read sees
// every save sent before it.
//
// The lane holds no thread of its own: while it has work, one worker of the pool drains it;
// when it is empty, nothing waits.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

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

// The commands that go through the ordered lane besides the synchronous ones.
bool runs_in_order(std::string_view command);

}  // namespace parlova
