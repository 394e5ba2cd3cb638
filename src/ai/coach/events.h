#pragma once
// The coach's three events to every window: "coach:delta" (the life of one streamed
// suggestion), "coach:progress" (phase messages, with the hits behind the answer) and
// "coach:log" (diagnostics, also written to standard error). Sending never fails the run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kb/store.h"
#include "util/json.h"

namespace parlova {

class App;

enum class CoachDoneReason { Complete, Superseded, Cancelled, Timeout, Error };
std::string_view coach_done_reason_text(CoachDoneReason reason);

// Milliseconds since the Unix epoch by the system clock; 0 before 1970.
std::uint64_t coach_now_ms();

// The payloads, keys in their wire order.
Json coach_start_event(const std::string& run_id, std::uint64_t ts);
Json coach_delta_event(const std::string& run_id, const std::string& text);
Json coach_done_event(const std::string& run_id, CoachDoneReason reason);
Json coach_error_event(const std::string& run_id, const std::string& message);
// "sources" is left out when not given; an empty list is written as [].
Json coach_progress_payload(const std::string& run_id, const std::string& phase, const std::string& message,
                            const std::optional<std::vector<kb::RagSearchHit>>& sources);
Json coach_log_payload(std::uint64_t ts, const std::string& level, const std::optional<std::string>& run_id,
                       const std::string& message);
// "[coach][level] runId: message" (no run prefix without a run id), without the line feed.
std::string coach_log_line(const std::string& level, const std::optional<std::string>& run_id,
                           const std::string& message);

void emit_coach_delta(App& app, const Json& event);
void emit_coach_progress(App& app, const std::string& run_id, const std::string& phase, const std::string& message,
                         const std::optional<std::vector<kb::RagSearchHit>>& sources = std::nullopt);
void emit_coach_log(App& app, const std::string& level, const std::optional<std::string>& run_id,
                    const std::string& message);

}  // namespace parlova
