#pragma once
// The help detector client: asks the maker's cloud ("/v1/jev", with the device token) or
// TypeSafe ("/v1/systemone", with the user's key) whether the coach should wait, suggest or
// research now. One request and reply format for both; the reply is checked member by
// member before it is believed. Nothing is retried, cached or sent as an event.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/coach/jev.h"
#include "util/json.h"
#include "util/secret.h"

namespace parlova {

inline constexpr const char* kDefaultJevModel = "jev-1.13.0";
inline constexpr const char* kTypeSafeDefaultBase = "https://api.typesafe.ai";

struct JevRequest {
  std::string run_id;
  std::string transcript;
  std::vector<std::string> recent_suggestions;
  std::optional<std::string> project_name;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> provider;
};

// Reads the command's "input"; throws JsonReadError naming the member at fault.
JevRequest read_jev_request(const Json& value);

enum class JevAction { Wait, Suggest, Research };

struct JevDecision {
  JevAction action = JevAction::Wait;
  double confidence = 0;
  double p_wait = 0, p_suggest = 0, p_research = 0;
  std::string model;
  std::optional<std::uint64_t> input_tokens, output_tokens;
  std::uint64_t elapsed_ms = 0;
};
Json to_json(const JevDecision& d);

// The model sent: the request's when not blank (untrimmed), else the default.
std::string jev_model_name(const JevRequest& request);
// 1000..15000 ms, 6000 when absent.
std::chrono::milliseconds jev_timeout(const JevRequest& request);
Json build_jev_request_body(const JevRequest& request, const std::string& model);
// The decision (elapsed 0), or the first check that fails, as its text.
std::variant<JevDecision, std::string> parse_jev_response(const Json& reply);

// TypeSafe's base address: TYPESAFE_API_BASE when set and not blank, else the service's own.
std::string typesafe_base_url();

// One exchange with the chosen service; `device_token` is given exactly for the cloud route.
// Returns the decision (elapsed 0) or the error text; "cancelled" when `cancel` fired first.
std::variant<JevDecision, std::string> request_jev_decision(const WakeReceiver& cancel, const JevRequest& request,
                                                            const Secret* device_token);

// The whole command: token check, registration, the exchange raced against the cancel
// signal, release. Returns the decision or the error text.
std::variant<JevDecision, std::string> decide_help(JevState& state, const JevRequest& request);

}  // namespace parlova

namespace parlova {
template <>
struct JsonReader<JevRequest> {
  static JevRequest read(const Json& v) { return read_jev_request(v); }
};
// A run id or transcript given twice would leave the one decided on to the order of the keys.
template <>
inline constexpr bool kRefusesRepeatedFields<JevRequest> = true;
}  // namespace parlova
