// Anthropic's streamed Messages API. The maker's cloud speaks the same stream behind its own
// address and token, and reports every failure but cancellation as a cloud error kind.
#include "ai/providers/clients.h"
#include "ai/providers/cloud_ai.h"
#include "ai/providers/sse.h"
#include "util/json.h"

namespace parlova::ai {

namespace {

// Kind starts as Other, so event types not handled here, such as "ping" or "message_start", are
// recognised and ignored.
struct AnthropicEvent {
  enum class Kind { ContentBlockDelta, MessageStop, Error, Other } kind = Kind::Other;
  std::string text;  // the delta's text, or the error's message
};

// Returns nothing when the payload is no object, has no string "type", or has a wrong shape in a
// member it needs. The caller skips such a payload and keeps reading, so one unreadable event does
// not end the chat.
std::optional<AnthropicEvent> deserialize_anthropic_event(std::string_view payload) {
  const auto parsed = parse_json_object(payload);
  if (!parsed) return std::nullopt;
  const Json& obj = *parsed;
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  AnthropicEvent e;
  if (name == "content_block_delta") {
    e.kind = AnthropicEvent::Kind::ContentBlockDelta;
    auto delta = obj.find("delta");
    if (delta == obj.end() || !delta->is_object()) return std::nullopt;
    // A delta may lack text: an "input_json_delta" carries "partial_json" instead. The text then
    // stays empty and the caller sends no delta.
    if (const Json* text = json_member(*delta, "text")) {
      if (!text->is_string()) return std::nullopt;
      e.text = text->get<std::string>();
    }
  } else if (name == "message_stop") {
    e.kind = AnthropicEvent::Kind::MessageStop;
  } else if (name == "error") {
    e.kind = AnthropicEvent::Kind::Error;
    // For {"type":"error","error":{"message":"Overloaded"}} the text becomes "Overloaded". Without
    // a message the event is still an Error with empty text, so it still ends the stream.
    if (const Json* err = json_member(obj, "error")) {
      if (!err->is_object()) return std::nullopt;
      if (const Json* message = json_member(*err, "message")) {
        if (!message->is_string()) return std::nullopt;
        e.text = message->get<std::string>();
      }
    }
  }
  return e;
}

}  // namespace

// Builds a single-turn request: the system prompt is a top-level member, as this API expects, and
// "messages" holds just the user's text.
std::string AnthropicProvider::body_for(const ChatRequest& request) const {
  // The temperature is left to the service: newer models refuse it beside an effort.
  Json body = Json::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = Json::array({Json{{"content", request.user}, {"role", "user"}}});
  body["model"] = f_.model;
  // Present only when an effort is set, as new_cloud_ai_provider does.
  if (f_.effort) body["output_config"] = Json{{"effort", *f_.effort}};
  body["stream"] = true;
  body["system"] = request.system;
  return to_json_text(body);
}

ChatResult AnthropicProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  // Checked before any request is made. The cloud variant reports the same error kind as a 401
  // reply would, so a missing key and a refused one look alike to the receiver.
  if (f_.api_key.empty()) {
    events.send(ChatEvent::error(f_.cloud_errors ? cloud_ai_error_for_status(401) : "missing api key"));
    return std::nullopt;
  }
  WireRequest wire;
  wire.url = f_.endpoint;
  if (f_.auth == Auth::XApiKey) {
    wire.headers.emplace_back("x-api-key", f_.api_key);
  } else {
    wire.headers.emplace_back("Authorization", "Bearer " + f_.api_key);
  }
  // Sent with both kinds of authentication; the API requires this header to choose the format of
  // its replies.
  wire.headers.emplace_back("anthropic-version", "2023-06-01");
  wire.body = body_for(request);
  wire.carries_key = true;

  // Copied to a local so that the handler captures a plain bool and not `this`.
  const bool cloud = f_.cloud_errors;
  auto on_line = [cloud](const std::string& line, ChatSender& out) {
    std::string_view payload;
    // Only data lines matter. The "event:" lines of the stream can be dropped because the JSON
    // repeats the type.
    if (!sse_data_payload(line, payload)) return LineOutcome::Continue;
    payload = trim_payload(payload);
    if (payload.empty()) return LineOutcome::Continue;
    auto event = deserialize_anthropic_event(payload);
    if (!event) return LineOutcome::Continue;
    switch (event->kind) {
      case AnthropicEvent::Kind::ContentBlockDelta:
        if (!event->text.empty()) out.send(ChatEvent::delta(std::move(event->text)));
        return LineOutcome::Continue;
      // The service's explicit end mark; `done` is sent here and Stop ends the reading.
      case AnthropicEvent::Kind::MessageStop:
        out.send(ChatEvent::done());
        return LineOutcome::Stop;
      case AnthropicEvent::Kind::Error:
        // An error inside the stream comes after the HTTP status was already a success, so the
        // cloud variant reports it as a 503 and drops the service's text. Otherwise the receiver
        // sees, for example, "anthropic stream error: Overloaded".
        out.send(ChatEvent::error(cloud ? cloud_ai_error_for_status(503) : "anthropic stream error: " + event->text));
        return LineOutcome::Stop;
      case AnthropicEvent::Kind::Other:
        return LineOutcome::Continue;
    }
    return LineOutcome::Continue;
  };
  StreamRules rules{"anthropic", cloud, on_line};
  return stream_request(wire, rules, events, cancel);
}

std::shared_ptr<const ChatProvider> new_anthropic_provider(const ProviderConfig& c) {
  AnthropicProvider::Fields f;
  f.auth = AnthropicProvider::Auth::XApiKey;
  // A missing key becomes an empty one here; stream_chat reports it when a chat is started, so
  // creating the provider does not fail.
  f.api_key = c.api_key.value_or("");
  // Slashes are trimmed first so that the join has exactly one: a url ending in "/proxy/" gives
  // "/proxy/v1/messages".
  f.endpoint = trim_trailing_slashes(c.url.value_or(kAnthropicOrigin)) + "/v1/messages";
  f.model = c.model.value_or("claude-haiku-4-5");
  return std::make_shared<AnthropicProvider>(std::move(f));
}

// Takes only the token from the configuration; a url or model set there is ignored in favour of
// the fixed ones.
std::shared_ptr<const ChatProvider> new_cloud_ai_provider(const ProviderConfig& c) {
  AnthropicProvider::Fields f;
  f.auth = AnthropicProvider::Auth::Bearer;
  f.api_key = c.api_key.value_or("");
  // No "/v1" is added here, unlike above, so the base address has to include any version path
  // itself.
  f.endpoint = trim_trailing_slashes(cloud_ai_base_url()) + "/messages";
  f.model = kCloudModel;
  f.effort = "low";
  // Turns on the error kinds in stream_chat, both for a missing key and for errors within the
  // stream.
  f.cloud_errors = true;
  return std::make_shared<AnthropicProvider>(std::move(f));
}

}  // namespace parlova::ai
