/*
 * Keeps track of the coach's runs and of the one-shot signals that stop them. Beginning a run
 * first uses up an earlier cancel of the same id, then stops the other active runs and hands out a
 * flag, a signal and a generation. The flag is raised before the signal fires, so a woken run
 * already finds it set. Signals here fire while the registry's mutex is held, so a listener must
 * not call back into the registry: that mutex is not recursive.
 */
#include "ai/coach/coach.h"

namespace parlova {

void WakeState::fire() {
  std::lock_guard l(mutex_);
  // The flag changes under the lock, so a concurrent listen either registers in time to be called
  // below or finds the flag raised and calls back itself.
  if (flag_->exchange(true)) return;
  // Listeners only poke their waiter, so they run under the lock: a waiter that has removed
  // its listener is then sure never to be called again.
  for (auto& [id, f] : listeners_) f();
  listeners_.clear();
}

std::uint64_t WakeState::listen(std::function<void()> on_fire) {
  std::lock_guard l(mutex_);
  std::uint64_t id = ++next_id_;
  if (flag_->load()) {
    on_fire();
  } else {
    listeners_.emplace(id, std::move(on_fire));
  }
  // After an immediate call the id was never stored, and passing it to unlisten simply erases
  // nothing.
  return id;
}

void WakeState::unlisten(std::uint64_t id) {
  std::lock_guard l(mutex_);
  listeners_.erase(id);
}

std::pair<WakeSender, WakeReceiver> make_wake() {
  auto s = std::make_shared<WakeState>();
  return {WakeSender(s), s};
}

std::variant<CoachRunHandle, std::string> CoachState::begin_coach_run(const std::string& run_id) {
  std::lock_guard l(mutex_);
  if (runs_.pre_cancelled.erase(run_id) > 0) {
    std::erase(runs_.pre_cancelled_order, run_id);
    return std::string("cancelled");
  }
  if (runs_.active_runs.contains(run_id)) return std::string("run_id is already active");
  for (auto& [id, entry] : runs_.active_runs) {
    entry.cancelled->store(true);
    if (entry.wake) {
      entry.wake->fire();
      entry.wake.reset();
    }
  }
  // Zero is skipped on wrap-around: after UINT64_MAX the next run gets 1.
  runs_.generation = runs_.generation == UINT64_MAX ? 1 : runs_.generation + 1;
  auto [sender, receiver] = make_wake();
  CoachRunEntry entry{std::move(sender), std::make_shared<std::atomic<bool>>(false), runs_.generation};
  CoachRunHandle handle{entry.cancelled, receiver, runs_.generation};
  runs_.active_runs.insert_or_assign(run_id, std::move(entry));
  return handle;
}

bool CoachState::cancel_coach_run(const std::string& run_id) {
  std::lock_guard l(mutex_);
  if (auto it = runs_.active_runs.find(run_id); it != runs_.active_runs.end()) {
    it->second.cancelled->store(true);
    if (it->second.wake) {
      it->second.wake->fire();
      it->second.wake.reset();
    }
    return true;
  }
  // Cancelling a remembered id again keeps its old place in the queue. With 64 ids held, a new one
  // makes 65 and the oldest is forgotten.
  if (runs_.pre_cancelled.insert(run_id).second) runs_.pre_cancelled_order.push_back(run_id);
  while (runs_.pre_cancelled_order.size() > kMaxPreCancelledRuns) {
    runs_.pre_cancelled.erase(runs_.pre_cancelled_order.front());
    runs_.pre_cancelled_order.pop_front();
  }
  return true;
}

void CoachState::clear_run_if_current(const std::string& run_id, std::uint64_t generation) {
  std::optional<CoachRunEntry> removed;  // dropped after the lock: its sender fires on the way out
  {
    std::lock_guard l(mutex_);
    auto it = runs_.active_runs.find(run_id);
    if (it == runs_.active_runs.end() || it->second.generation != generation) return;
    removed.emplace(std::move(it->second));
    runs_.active_runs.erase(it);
  }
}

void CoachState::set_generation_for_test(std::uint64_t g) {
  std::lock_guard l(mutex_);
  runs_.generation = g;
}

bool CoachState::is_active(const std::string& run_id) {
  std::lock_guard l(mutex_);
  return runs_.active_runs.contains(run_id);
}

bool CoachState::is_pre_cancelled(const std::string& run_id) {
  std::lock_guard l(mutex_);
  return runs_.pre_cancelled.contains(run_id);
}

std::size_t CoachState::pre_cancelled_count() {
  std::lock_guard l(mutex_);
  return runs_.pre_cancelled_order.size();
}

}  // namespace parlova
