/*
 * Decides under one mutex whether a capture or an install may start, and refuses each while the
 * other is under way. A capture goes from active, held by its guard, to saving, which outlives the
 * guard and lasts until release_capture; an install lasts as long as its guard. After poison() the
 * flags stay frozen and new work is refused.
 */
#include "updates/update_gate.h"

#include "errors.h"

namespace parlova {

UpdateGate::CaptureGuard::~CaptureGuard() {
  // A moved-from guard has no gate, and a disarmed one has passed its capture on to the saving
  // state.
  if (!gate_ || disarmed_) return;
  std::lock_guard lock(gate_->mutex_);
  if (!gate_->poisoned_) gate_->flags_.capture_active = false;
}

UpdateGate::InstallGuard::~InstallGuard() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  if (!gate_->poisoned_) gate_->flags_.installing = false;
}

UpdateGate::CaptureGuard UpdateGate::begin_capture(bool sessions_open, bool mirror_shows_capture) {
  std::lock_guard lock(mutex_);
  if (poisoned_ || flags_.installing || flags_.capture_active || flags_.capture_saving || sessions_open ||
      mirror_shows_capture) {
    fail(kCaptureInProgress);
  }
  flags_.capture_active = true;
  return CaptureGuard(shared_from_this());
}

void UpdateGate::mark_capture_saving(CaptureGuard guard) {
  {
    // The lock ends with this inner block because the destructor of an armed guard takes the same
    // mutex, which one thread cannot lock twice.
    std::lock_guard lock(mutex_);
    if (!poisoned_ && flags_.capture_active && !flags_.installing) {
      flags_.capture_active = false;
      flags_.capture_saving = true;
      guard.disarmed_ = true;
      return;
    }
  }
  { CaptureGuard dropped(std::move(guard)); }  // dropped armed: clears capture_active
  fail(kCaptureInProgress);
}

void UpdateGate::release_capture() {
  std::lock_guard lock(mutex_);
  if (poisoned_) fail(kCaptureInProgress);
  flags_.capture_active = false;
  flags_.capture_saving = false;
}

void UpdateGate::set_capture_busy_flag(bool busy, bool sessions_open, bool mirror_shows_capture) {
  std::lock_guard lock(mutex_);
  if (poisoned_ || flags_.installing) fail(kCaptureInProgress);
  // Raising the flag is allowed during a capture, but lowering it must wait until no capture
  // shows.
  if (!busy && (sessions_open || mirror_shows_capture || flags_.capture_active)) fail(kCaptureInProgress);
  flags_.capture_busy = busy;
}

// The caller must hold mutex_; begin_install sets its flag under the same lock, so nothing slips
// in between test and set.
bool UpdateGate::refuses_install(bool sessions_open, bool mirror_shows_capture) const {
  return poisoned_ || flags_.capture_busy || flags_.capture_active || flags_.capture_saving || sessions_open ||
         mirror_shows_capture || flags_.installing;
}

UpdateGate::InstallGuard UpdateGate::begin_install(bool sessions_open, bool mirror_shows_capture) {
  std::lock_guard lock(mutex_);
  if (refuses_install(sessions_open, mirror_shows_capture)) fail(kCaptureInProgress);
  flags_.installing = true;
  return InstallGuard(shared_from_this());
}

bool UpdateGate::can_install(bool sessions_open, bool mirror_shows_capture) {
  std::lock_guard lock(mutex_);
  return !refuses_install(sessions_open, mirror_shows_capture);
}

GateFlags UpdateGate::flags() {
  std::lock_guard lock(mutex_);
  return flags_;
}

void UpdateGate::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

}  // namespace parlova
