/*
 * Builds the coach's JSON payloads and hands them to the app for sending under a channel name. The
 * builders only turn their arguments into JSON, so they can be used without an app; the emit
 * functions pass the result through one private send, which swallows standard exceptions. The
 * start, delta, done and error objects are told apart by "type", while progress and log payloads
 * have none because each has its own channel. A log message is also written to standard error.
 */
#include "ai/coach/events.h"

#include <chrono>
#include <cstdio>

#include "app.h"

namespace parlova {

// There is no default case, so a compiler that checks enum switches can point out a reason without
// a text. The return after the switch covers a value outside the enum.
std::string_view coach_done_reason_text(CoachDoneReason reason) {
  switch (reason) {
    case CoachDoneReason::Complete: return "complete";
    case CoachDoneReason::Superseded: return "superseded";
    case CoachDoneReason::Cancelled: return "cancelled";
    case CoachDoneReason::Timeout: return "timeout";
    case CoachDoneReason::Error: return "error";
  }
  return "error";
}

std::uint64_t coach_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The clamp comes before the cast because a negative count would wrap: -5 would turn into
  // 18446744073709551611.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json coach_start_event(const std::string& run_id, std::uint64_t ts) {
  Json j = Json::object();
  j["type"] = "start";
  j["runId"] = run_id;
  j["ts"] = ts;
  return j;
}

Json coach_delta_event(const std::string& run_id, const std::string& text) {
  Json j = Json::object();
  j["type"] = "delta";
  j["runId"] = run_id;
  j["text"] = text;
  return j;
}

Json coach_done_event(const std::string& run_id, CoachDoneReason reason) {
  Json j = Json::object();
  j["type"] = "done";
  j["runId"] = run_id;
  j["reason"] = coach_done_reason_text(reason);
  return j;
}

Json coach_error_event(const std::string& run_id, const std::string& message) {
  Json j = Json::object();
  j["type"] = "error";
  j["runId"] = run_id;
  j["message"] = message;
  return j;
}

Json coach_progress_payload(const std::string& run_id, const std::string& phase, const std::string& message,
                            const std::optional<std::vector<kb::RagSearchHit>>& sources) {
  Json j = Json::object();
  j["runId"] = run_id;
  j["phase"] = phase;
  j["message"] = message;
  if (sources) {
    Json list = Json::array();
    for (const auto& h : *sources) list.push_back(kb::to_json(h));
    j["sources"] = std::move(list);
  }
  return j;
}

Json coach_log_payload(std::uint64_t ts, const std::string& level, const std::optional<std::string>& run_id,
                       const std::string& message) {
  Json j = Json::object();
  j["ts"] = ts;
  j["level"] = level;
  // The key stays in the payload as null when there is no run, unlike "sources" above, which is
  // left out.
  j["runId"] = run_id ? Json(*run_id) : Json(nullptr);
  j["message"] = message;
  return j;
}

std::string coach_log_line(const std::string& level, const std::optional<std::string>& run_id,
                           const std::string& message) {
  std::string line = "[coach][" + level + "] ";
  if (run_id) line += *run_id + ": ";
  line += message;
  return line;
}

namespace {
// A payload that cannot be written (text that is not UTF-8) must not end the run.
void send(App& app, std::string_view name, const Json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
  }
}
}  // namespace

void emit_coach_delta(App& app, const Json& event) { send(app, "coach:delta", event); }

void emit_coach_progress(App& app, const std::string& run_id, const std::string& phase, const std::string& message,
                         const std::optional<std::vector<kb::RagSearchHit>>& sources) {
  send(app, "coach:progress", coach_progress_payload(run_id, phase, message, sources));
}

void emit_coach_log(App& app, const std::string& level, const std::optional<std::string>& run_id,
                    const std::string& message) {
  // Standard error comes first, so the line is written there even when the payload cannot be sent.
  // The line feed is added beforehand to keep text and ending in one write.
  std::string line = coach_log_line(level, run_id, message);
  line += '\n';
  // A process without a usable standard error just loses the line.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  send(app, "coach:log", coach_log_payload(coach_now_ms(), level, run_id, message));
}

}  // namespace parlova
