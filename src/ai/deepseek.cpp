// DeepSeek's chat completions: the same stream as OpenAI's, its own path and a thinking switch.
#include "ai/clients.h"

namespace parlova::ai {

ChatResult DeepSeekProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  if (api_key_.empty()) {
    events.send(ChatEvent::error("missing api key"));
    return std::nullopt;
  }
  Json body = Json::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = Json::array({Json{{"content", request.system}, {"role", "system"}},
                                  Json{{"content", request.user}, {"role", "user"}}});
  body["model"] = model_;
  body["stream"] = true;
  body["temperature"] = widened(request.temperature);
  // Reasoning output would arrive as text of its own and slow every answer down.
  body["thinking"] = Json{{"type", "disabled"}};

  WireRequest wire;
  wire.url = trim_trailing_slashes(base_url_) + "/chat/completions";
  wire.headers = {{"Authorization", "Bearer " + api_key_}};
  wire.body = to_json_text(body);
  wire.carries_key = true;
  StreamRules rules{"deepseek", false, handle_completions_line};
  return stream_request(wire, rules, events, cancel);
}

std::shared_ptr<const ChatProvider> new_deepseek_provider(const ProviderConfig& c) {
  return std::make_shared<DeepSeekProvider>(c.url.value_or(kDeepSeekOrigin), c.api_key.value_or(""),
                                            c.model.value_or("deepseek-flash"));
}

}  // namespace parlova::ai
