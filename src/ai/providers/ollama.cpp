// An Ollama server's chat API: one JSON object per line, "done": true at the end.
#include "ai/providers/clients.h"
#include "util/json.h"

namespace parlova::ai {

namespace {

// The whole line is checked before anything is sent: an ill-typed message, content, thinking or
// done drops the line, even when its text was readable.
LineOutcome handle_ollama_line(const std::string& line, ChatSender& events) {
  const auto parsed = parse_json_object(line);
  if (!parsed) return LineOutcome::Continue;
  const Json& obj = *parsed;
  std::optional<std::string> piece;
  if (const Json* message = json_member(obj, "message")) {
    if (!message->is_object()) return LineOutcome::Continue;
    const Json* content = json_member(*message, "content");
    const Json* thinking = json_member(*message, "thinking");
    if ((content && !content->is_string()) || (thinking && !thinking->is_string())) return LineOutcome::Continue;
    // Thinking text only stands in for an absent content, never beside it.
    if (content) {
      // Content that is present but empty still wins: {"content": "", "thinking": "hm"} sends
      // nothing.
      piece = content->get<std::string>();
    } else if (thinking) {
      piece = thinking->get<std::string>();
    }
  }
  bool done = false;
  if (const Json* d = json_member(obj, "done")) {
    if (!d->is_boolean()) return LineOutcome::Continue;
    done = d->get<bool>();
  }
  // Text goes before the end mark because one line may hold both: content "lo" with "done": true
  // sends the delta "lo", then done, then stops.
  if (piece && !piece->empty()) events.send(ChatEvent::delta(std::move(*piece)));
  if (done) {
    events.send(ChatEvent::done());
    return LineOutcome::Stop;
  }
  return LineOutcome::Continue;
}

}  // namespace

ChatResult OllamaProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"content", request.system}, {"role", "system"}},
                                  Json{{"content", request.user}, {"role", "user"}}});
  body["model"] = model_;
  body["options"] = Json{{"num_predict", request.max_tokens}, {"temperature", widened(request.temperature)}};
  body["stream"] = true;
  // Asks the model not to reason; the thinking branch of handle_ollama_line still covers a line
  // that brings thinking without content.
  body["think"] = false;

  // This kind has no key, so no header is set and carries_key keeps its default.
  WireRequest wire;
  wire.url = trim_trailing_slashes(base_url_) + "/api/chat";
  wire.body = to_json_text(body);
  StreamRules rules{"ollama", false, handle_ollama_line};
  return stream_request(wire, rules, events, cancel);
}

std::shared_ptr<const ChatProvider> new_ollama_provider(const ProviderConfig& c) {
  return std::make_shared<OllamaProvider>(c.url.value_or(kOllamaDefaultUrl), c.model.value_or("qwen2.5:3b"));
}

}  // namespace parlova::ai
