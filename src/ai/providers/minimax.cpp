// MiniMax's chat API speaks OpenAI's streamed completions; only the defaults differ.
#include "ai/providers/clients.h"

namespace parlova::ai {

std::shared_ptr<const ChatProvider> new_minimax_provider(const ProviderConfig& c) {
  ProviderConfig inner{c.kind, c.url.value_or(kMiniMaxOrigin), c.api_key, c.model.value_or("MiniMax-M2")};
  return std::make_shared<WrappedOpenAiProvider>(new_openai_provider(inner));
}

}  // namespace parlova::ai
