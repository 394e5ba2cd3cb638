#pragma once
// The maker's cloud AI route: where it is, and the short error texts ("cloud_ai_error:" and a
// kind) that the front end turns into its own messages.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace parlova::ai {

inline constexpr const char* kCloudAiErrorPrefix = "cloud_ai_error:";

// PARLOVA_API_BASE (trimmed, trailing "/" cut) or the built-in origin, followed by "/v1/ai".
// Reads the environment at every call.
std::string cloud_ai_base_url();
// The help detector's address for a base: a trailing "/v1/ai" becomes "/v1/jev".
std::string jev_url_from_base(std::string_view base);

// 401 unauthorized, 402 no_credits, 413 too_large, 429 busy, 502/503 unavailable, else failed.
std::string cloud_ai_error_for_status(long status);
// As above, but a 503 whose body says {"error": "cloud_paused"} is "paused".
std::string cloud_ai_error_for_response(long status, std::string_view body);

// One answer from the cloud's "/messages", not streamed: the text blocks joined, or an error
// text "cloud_ai_error:<kind>". `timeout` bounds the whole request.
struct CloudText {
  bool ok = false;
  std::string text;  // the reply when ok, else the error text
};
CloudText cloud_ai_complete(std::string_view device_token, const std::string& prompt, unsigned max_tokens,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace parlova::ai
