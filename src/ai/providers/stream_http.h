#pragma once
// What every streaming client shares: sending the one POST, telling its failures apart, and
// feeding the body line by line to the client's own rule. The clients only say where to send,
// what to send and what a line means.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/providers/chat.h"
#include "util/json.h"

namespace parlova::ai {

struct WireRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the JSON content type
  std::string body;
  bool carries_key = false;  // a credential is among the headers
};

enum class LineOutcome { Continue, Stop };

struct StreamRules {
  std::string prefix;         // "openai", "gemini", ...: starts every error text
  bool cloud_errors = false;  // report failures as the cloud's error kinds instead
  // Handles one complete line; Stop when the answer is complete or has failed (the rule has
  // then sent Done or Error itself).
  std::function<LineOutcome(const std::string& line, ChatSender& events)> on_line;
};

// Sends the request and streams the reply. Follows the shared contract:
// - request not sent: failure "{prefix} http: ..." (cloud: Error unavailable, success);
// - status outside 2xx: Error "{prefix} {status}: {body}" (cloud: its kind), success;
// - body read failure: failure "{prefix} stream: ..." (cloud: Error unavailable, success);
// - cancel fired: Error "cancelled", success;
// - body ended: the unterminated last line is still handled; when no line ended the answer,
//   Error "{prefix} stream ended before the answer was complete" (cloud: unavailable) — a
//   cut stream is never a complete answer.
ChatResult stream_request(const WireRequest& request, const StreamRules& rules, ChatSender& events,
                          const CancelReceiver& cancel);

// The base address without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view base);

// A 32-bit value as JSON, widened to 64 bits (0.2f goes out as 0.20000000298023224).
Json widened(float value);

// False for plain http to a host that is not this computer: a key must not cross the
// network in the clear. https, and http to 127.0.0.0/8, ::1 or localhost, are fine.
bool key_may_travel_to(const std::string& url);

// The status as "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(long status);

// Unicode white space cut at both ends of a line's payload.
std::string_view trim_payload(std::string_view text);

}  // namespace parlova::ai
