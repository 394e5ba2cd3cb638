#pragma once
// The coach's run registry: every suggestion and elaborated answer registers here under the
// run id the page chose, gets a cancel flag and a wake signal, and removes itself at its end.
//
// Invariants:
// - a run id is never both active and pre-cancelled;
// - `pre_cancelled` and `pre_cancelled_order` hold the same ids, each once, at most 64 of
//   them once an operation has finished (the newest cancels win);
// - every generation handed out is non-zero; a clear only removes the entry of its own
//   generation, so a late clean-up never removes a newer run with the same id;
// - beginning a run stops every other active run (flag raised, wake fired); entries stay
//   until their own run clears them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "ai/providers/chat.h"

namespace parlova {

// A one-shot signal without a value. It completes when fired or when its sending end goes;
// waiters are told through listeners, and a client's CancelReceiver sees the same flag.
class WakeState {
 public:
  WakeState() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void fire();
  bool fired() const { return flag_->load(); }
  ai::CancelReceiver cancel_receiver() const { return ai::CancelReceiver(flag_); }
  // Raised once the signal completes; lives as long as this state.
  const std::atomic<bool>* flag() const { return flag_.get(); }
  // Calls `on_fire` once when the signal completes (at once when it already has); the id
  // given back removes it again.
  std::uint64_t listen(std::function<void()> on_fire);
  void unlisten(std::uint64_t id);

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

// The sending end: fires on `fire()` and, like a dropped sender, when destroyed.
class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<WakeState> s) : state_(std::move(s)) {}
  WakeSender(WakeSender&&) noexcept = default;
  WakeSender& operator=(WakeSender&&) noexcept = default;
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;
  ~WakeSender() {
    if (state_) state_->fire();
  }
  void fire() {
    if (state_) state_->fire();
  }

 private:
  std::shared_ptr<WakeState> state_;
};

using WakeReceiver = std::shared_ptr<WakeState>;

// A fresh signal: the sending end and the receiving end.
std::pair<WakeSender, WakeReceiver> make_wake();

struct CoachRunEntry {
  std::optional<WakeSender> wake;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t generation = 0;
};

// What a run receives when it begins.
struct CoachRunHandle {
  std::shared_ptr<std::atomic<bool>> cancelled;
  WakeReceiver wake;
  std::uint64_t generation = 0;
};

struct CoachRuns {
  std::unordered_map<std::string, CoachRunEntry> active_runs;
  std::unordered_set<std::string> pre_cancelled;
  std::deque<std::string> pre_cancelled_order;
  std::uint64_t generation = 0;
};

inline constexpr std::size_t kMaxPreCancelledRuns = 64;

// The process-wide registry. A holder that failed half-way does not make it unusable: the
// plain mutex has no poisoning, and every operation leaves the members consistent.
class CoachState {
 public:
  // The handle, or the error text: "cancelled" (the id was cancelled before it began; it is
  // forgotten) or "run_id is already active".
  std::variant<CoachRunHandle, std::string> begin_coach_run(const std::string& run_id);
  // Always true: an active run is stopped, an unknown id is remembered as pre-cancelled.
  bool cancel_coach_run(const std::string& run_id);
  void clear_run_if_current(const std::string& run_id, std::uint64_t generation);

  // For tests: the generation counter and a look at the members.
  void set_generation_for_test(std::uint64_t g);
  bool is_active(const std::string& run_id);
  bool is_pre_cancelled(const std::string& run_id);
  std::size_t pre_cancelled_count();

 private:
  std::mutex mutex_;
  CoachRuns runs_;
};

// A place for the result of work on another thread, with one wait that also gives up when a
// run's wake signal completes or its deadline passes.
template <class T>
class TaskSlot {
 public:
  void set(T value) {
    {
      std::lock_guard l(mutex_);
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  void poke() {
    { std::lock_guard l(mutex_); }
    cv_.notify_all();
  }

  enum class End { Done, Woken, Deadline };
  // The work's result counts first when it is there; then the wake; then the deadline.
  End wait(std::chrono::steady_clock::time_point deadline, const WakeReceiver& wake) {
    std::uint64_t id = 0;
    if (wake) id = wake->listen([this] { poke(); });
    End end;
    {
      std::unique_lock l(mutex_);
      for (;;) {
        if (value_) {
          end = End::Done;
          break;
        }
        if (wake && wake->fired()) {
          end = End::Woken;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          end = End::Deadline;
          break;
        }
        cv_.wait_until(l, deadline);
      }
    }
    if (wake) wake->unlisten(id);
    return end;
  }
  T take() {
    std::lock_guard l(mutex_);
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace parlova
