// The streamed chat-completions protocol of OpenAI, shared by the OpenAI-compatible servers,
// Mistral and MiniMax, whose wrappers live in their own files.
#include <optional>
#include <vector>

#include "ai/providers/clients.h"
#include "ai/providers/sse.h"
#include "util/json.h"
#include "util/text_util.h"

namespace parlova::ai {

namespace {

struct Choice {
  std::optional<std::string> content;
  // The value is read but handle_completions_line only tests whether it is there, so "length" ends
  // an answer just as "stop" does.
  std::optional<std::string> finish_reason;
};

// The choices of one chunk, or nothing when the line does not read as one.
std::optional<std::vector<Choice>> read_chunk(std::string_view payload) {
  const auto parsed = parse_json_object(payload);
  if (!parsed) return std::nullopt;
  const Json& chunk = *parsed;
  std::vector<Choice> out;
  const Json* choices = json_member(chunk, "choices");
  // A readable object without choices gives an empty list, not nullopt. The caller goes on to the
  // next line in both cases, having sent nothing.
  if (!choices) return out;
  if (!choices->is_array()) return std::nullopt;
  for (const auto& c : *choices) {
    if (!c.is_object()) return std::nullopt;
    Choice choice;
    if (const Json* delta = json_member(c, "delta")) {
      if (!delta->is_object()) return std::nullopt;
      if (const Json* content = json_member(*delta, "content")) {
        if (!content->is_string()) return std::nullopt;
        choice.content = content->get<std::string>();
      }
    }
    if (const Json* finish = json_member(c, "finish_reason")) {
      if (!finish->is_string()) return std::nullopt;
      choice.finish_reason = finish->get<std::string>();
    }
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace

LineOutcome handle_completions_line(const std::string& line, ChatSender& events) {
  std::string_view payload;
  if (!sse_data_payload(line, payload)) return LineOutcome::Continue;
  payload = trim_payload(payload);
  // Tested before read_chunk because "[DONE]" is not a JSON object: there it would read as nothing
  // and the stream would go on.
  if (payload == "[DONE]") {
    events.send(ChatEvent::done());
    return LineOutcome::Stop;
  }
  auto choices = read_chunk(payload);
  if (!choices) return LineOutcome::Continue;
  for (auto& c : *choices) {
    // Text goes out before the end is tested, since one choice may carry both: content "Hi" with
    // finish_reason "stop" sends the delta "Hi", then done. Returning Stop there leaves any later
    // choices of the chunk unsent.
    if (c.content && !c.content->empty()) events.send(ChatEvent::delta(std::move(*c.content)));
    if (c.finish_reason) {
      events.send(ChatEvent::done());
      return LineOutcome::Stop;
    }
  }
  return LineOutcome::Continue;
}

ChatResult stream_chat_completions(const std::string& url, const std::string& api_key, const std::string& model,
                                   const ChatRequest& request, const Json& extra, const std::string& prefix,
                                   ChatSender& events, const CancelReceiver& cancel, bool user_server) {
  // A key of blanks is no key for the user's own server; for the public APIs, as given.
  const bool keyless = user_server ? trim_unicode_whitespace(api_key).empty() : api_key.empty();
  // Without a key only a user's own server goes on, and then no Authorization header is set below.
  if (keyless && !user_server) {
    events.send(ChatEvent::error("missing api key"));
    return std::nullopt;
  }
  Json body = Json::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = Json::array({Json{{"content", request.system}, {"role", "system"}},
                                  Json{{"content", request.user}, {"role", "user"}}});
  body["model"] = model;
  body["stream"] = true;
  body["temperature"] = widened(request.temperature);
  // Added last, so an extra member replaces one of the same name set above; DeepSeek passes its
  // "thinking" switch this way.
  for (const auto& [key, value] : extra.items()) body[key] = value;

  WireRequest wire;
  wire.url = url;
  if (!keyless) wire.headers = {{"Authorization", "Bearer " + api_key}};
  wire.body = to_json_text(body);
  // The user typed the address of their own server; the settings say when it is plain http.
  wire.carries_key = !keyless && !user_server;
  StreamRules rules{prefix, false, handle_completions_line};
  return stream_request(wire, rules, events, cancel);
}

std::string OpenAiProvider::endpoint() const {
  // Slashes are cut first, or "host/v1/" would miss the suffix test. For a user's server both
  // "host/v1/" and "host" give "host/v1/chat/completions"; for the public APIs "/v1" is added
  // whatever the base ends in.
  std::string base = trim_trailing_slashes(base_url_);
  if (user_server_ && base.ends_with("/v1")) return base + "/chat/completions";
  return base + "/v1/chat/completions";
}

ChatResult OpenAiProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  return stream_chat_completions(endpoint(), api_key_, model_, request, Json::object(), "openai", events, cancel,
                                 user_server_);
}

ChatResult WrappedOpenAiProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  // Tested here because endpoint() would add its path to an empty base and hand on an address
  // without a host.
  if (needs_url_ && inner_.base_url().empty()) {
    events.send(ChatEvent::error("openai-compat: no server url configured"));
    return std::nullopt;
  }
  return inner_.stream_chat(std::move(request), std::move(events), std::move(cancel));
}

OpenAiProvider new_openai_provider(const ProviderConfig& c) {
  // The defaults replace absent values only; an empty string stays empty.
  // new_openai_compat_provider relies on that to carry its empty URL through to the check in
  // WrappedOpenAiProvider. The result is a plain value so that wrappers can hold it as a member.
  return OpenAiProvider(c.url.value_or(kOpenAiOrigin), c.api_key.value_or(""), c.model.value_or("gpt-4o-mini"));
}

}  // namespace parlova::ai
