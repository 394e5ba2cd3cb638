// DeepSeek's chat completions: the same stream as OpenAI's, its own path and a thinking switch.
#include "ai/providers/clients.h"

namespace parlova::ai {

ChatResult DeepSeekProvider::stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const {
  // Reasoning output would arrive as text of its own and slow every answer down.
  const Json extra{{"thinking", Json{{"type", "disabled"}}}};
  return stream_chat_completions(trim_trailing_slashes(base_url_) + "/chat/completions", api_key_, model_, request, extra, "deepseek", events,
                                 cancel);
}

std::shared_ptr<const ChatProvider> new_deepseek_provider(const ProviderConfig& c) {
  return std::make_shared<DeepSeekProvider>(c.url.value_or(kDeepSeekOrigin), c.api_key.value_or(""),
                                            c.model.value_or("deepseek-flash"));
}

}  // namespace parlova::ai
