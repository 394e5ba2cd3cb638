// Google Gemini's streaming generate-content API, read as server-sent events.
#include <vector>

#include "ai/providers/clients.h"
#include "ai/providers/sse.h"
#include "util/json.h"

namespace parlova::ai {

namespace {

struct Candidate {
  std::vector<std::string> texts;
  bool finished = false;
};

// The two empty-handed results differ: nullopt means the payload had the wrong shape, an empty
// vector means a readable object without candidates. One ill-typed member rejects the whole event,
// candidates already read included, so a half-read event never reaches the sender.
std::optional<std::vector<Candidate>> read_event(std::string_view payload) {
  const auto parsed = parse_json_object(payload);
  if (!parsed) return std::nullopt;
  const Json& event = *parsed;
  std::vector<Candidate> out;
  const Json* candidates = json_member(event, "candidates");
  if (!candidates) return out;
  if (!candidates->is_array()) return std::nullopt;
  for (const auto& c : *candidates) {
    if (!c.is_object()) return std::nullopt;
    Candidate cand;
    if (const Json* content = json_member(c, "content")) {
      if (!content->is_object()) return std::nullopt;
      if (const Json* parts = json_member(*content, "parts")) {
        if (!parts->is_array()) return std::nullopt;
        for (const auto& p : *parts) {
          if (!p.is_object()) return std::nullopt;
          if (const Json* text = json_member(p, "text")) {
            if (!text->is_string()) return std::nullopt;
            cand.texts.push_back(text->get<std::string>());
          }
        }
      }
    }
    if (const Json* finish = json_member(c, "finishReason")) {
      if (!finish->is_string()) return std::nullopt;
      // Only the presence of a reason is kept, so an answer cut off with "MAX_TOKENS" ends the
      // same way as one with "STOP".
      cand.finished = true;
    }
    out.push_back(std::move(cand));
  }
  return out;
}

LineOutcome handle_gemini_line(const std::string& line, ChatSender& events) {
  std::string_view payload;
  if (!sse_data_payload(line, payload)) return LineOutcome::Continue;
  payload = trim_payload(payload);
  if (payload.empty()) return LineOutcome::Continue;
  auto candidates = read_event(payload);
  if (!candidates) return LineOutcome::Continue;
  // A candidate's texts go out before its end is looked at, because the last event can carry both.
  // Parts "Ho", "" and "la" with a finishReason send the deltas "Ho" and "la", then done;
  // candidates after a finished one are not read.
  for (auto& c : *candidates) {
    for (auto& t : c.texts) {
      if (!t.empty()) events.send(ChatEvent::delta(std::move(t)));
    }
    if (c.finished) {
      events.send(ChatEvent::done());
      return LineOutcome::Stop;
    }
  }
  return LineOutcome::Continue;
}

}  // namespace

ChatResult GeminiProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  // Refused before a request is built; the failure travels as an error event, while the return
  // value stays nullopt.
  if (api_key_.empty()) {
    events.send(ChatEvent::error("missing api key"));
    return std::nullopt;
  }
  Json body = Json::object();
  body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", request.user}}})}, {"role", "user"}}});
  body["generationConfig"] = Json{{"maxOutputTokens", request.max_tokens}, {"temperature", widened(request.temperature)}};
  body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", request.system}}})}};

  WireRequest wire;
  // "alt=sse" asks for server-sent events, which handle_gemini_line depends on: it skips a line
  // that has no data payload. Cutting the slashes lets a base typed with or without a trailing "/"
  // give the same path.
  wire.url = trim_trailing_slashes(base_url_) + "/v1beta/models/" + model_ + ":streamGenerateContent?alt=sse";
  wire.headers = {{"x-goog-api-key", api_key_}};
  wire.body = to_json_text(body);
  wire.carries_key = true;
  StreamRules rules{"gemini", false, handle_gemini_line};
  return stream_request(wire, rules, events, cancel);
}

std::shared_ptr<const ChatProvider> new_gemini_provider(const ProviderConfig& c) {
  return std::make_shared<GeminiProvider>(c.url.value_or(kGeminiOrigin), c.api_key.value_or(""),
                                          c.model.value_or("gemini-2.5-flash"));
}

}  // namespace parlova::ai
