#pragma once
// The help detector's registry: decisions in flight by run id, each with a one-shot cancel
// signal, and the ids cancelled before their decision began (at most 128, oldest dropped).
// The lock is held only for these few map and queue operations, never across the network.
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ai/coach/coach.h"
#include "util/guarded.h"

namespace parlova {

inline constexpr std::size_t kMaxPreCancelledDecisions = 128;

struct JevDecisions {
  std::deque<std::string> pre_cancelled;
  std::unordered_map<std::string, std::optional<WakeSender>> active;
};

class JevState {
 public:
  // The cancel receiver of the new decision, or "Decision state is unavailable",
  // "Decision cancelled" (the id was cancelled ahead; it is consumed) or
  // "A decision with this run ID is already active".
  std::variant<WakeReceiver, std::string> begin_decision(const std::string& run_id);
  // Nothing on success, else "Decision state is unavailable".
  std::optional<std::string> cancel_decision(const std::string& run_id);
  void release_decision_run(const std::string& run_id);

  Guarded<JevDecisions>& decisions() { return decisions_; }

 private:
  Guarded<JevDecisions> decisions_;
};

}  // namespace parlova
