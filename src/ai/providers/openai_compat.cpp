// Any server that speaks OpenAI's chat completions, configured by the address the user typed
// (its root, or the root followed by "/v1"). Unlike the other kinds it has no address of its
// own: without one it would hand the user's key to OpenAI, so a call without a URL is refused.
#include "ai/providers/clients.h"

namespace parlova::ai {

std::shared_ptr<const ChatProvider> new_openai_compat_provider(const ProviderConfig& c) {
  ProviderConfig inner = c;
  // An absent URL stays empty, which the wrapper refuses before anything is sent.
  inner.url = c.url.value_or("");
  auto plain = new_openai_provider(inner);
  OpenAiProvider server(plain.base_url(), c.api_key.value_or(""), plain.model(), true);
  return std::make_shared<WrappedOpenAiProvider>(std::move(server), true);
}

}  // namespace parlova::ai
