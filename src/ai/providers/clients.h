#pragma once
// The constructors of the clients, one per provider kind. Each takes the whole configuration
// and applies its kind's defaults; none fails. Reach them through build_provider.
#include <memory>
#include <optional>
#include <string>

#include "ai/providers/chat.h"
#include "ai/providers/provider.h"
#include "ai/providers/stream_http.h"

namespace parlova::ai {

// The streamed chat-completions protocol: "openai" itself, and inside the wrappers below.
class OpenAiProvider final : public ChatProvider {
 public:
  // How a server the user runs differs from OpenAI's own API: it may take no key (a blank
  // one sends no Authorization header), its address is used as typed (plain http to a host
  // on the user's network included: the settings warn that the key then travels in the
  // clear), and an address that already ends in "/v1", as most servers document it, is not
  // given a second one.
  OpenAiProvider(std::string base_url, std::string api_key, std::string model, bool user_server = false)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)), user_server_(user_server) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  // The whole address the request goes to.
  std::string endpoint() const;

 private:
  std::string base_url_, api_key_, model_;
  bool user_server_;
};

// Holds an OpenAiProvider and passes every call on unchanged; the kind only sets defaults.
class WrappedOpenAiProvider final : public ChatProvider {
 public:
  explicit WrappedOpenAiProvider(OpenAiProvider inner, bool needs_url = false)
      : inner_(std::move(inner)), needs_url_(needs_url) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;
  const OpenAiProvider& inner() const { return inner_; }

 private:
  OpenAiProvider inner_;
  bool needs_url_;
};

class GeminiProvider final : public ChatProvider {
 public:
  GeminiProvider(std::string base_url, std::string api_key, std::string model)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;

 private:
  std::string base_url_, api_key_, model_;
};

class DeepSeekProvider final : public ChatProvider {
 public:
  DeepSeekProvider(std::string base_url, std::string api_key, std::string model)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;

 private:
  std::string base_url_, api_key_, model_;
};

class OllamaProvider final : public ChatProvider {
 public:
  OllamaProvider(std::string base_url, std::string model) : base_url_(std::move(base_url)), model_(std::move(model)) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;

 private:
  std::string base_url_, model_;
};

// Anthropic's Messages API, and the maker's cloud, which speaks the same stream.
class AnthropicProvider final : public ChatProvider {
 public:
  enum class Auth { XApiKey, Bearer };
  struct Fields {
    Auth auth = Auth::XApiKey;
    std::string api_key;
    std::string endpoint;  // the whole URL of the messages route
    std::string model;
    std::optional<std::string> effort;
    bool cloud_errors = false;
  };
  explicit AnthropicProvider(Fields f) : f_(std::move(f)) {}
  ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const override;
  const Fields& fields() const { return f_; }
  // The request body, keys in ascending order (visible for tests).
  std::string body_for(const ChatRequest& request) const;

 private:
  Fields f_;
};

std::shared_ptr<const ChatProvider> new_ollama_provider(const ProviderConfig& c);
OpenAiProvider new_openai_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_openai_compat_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_mistral_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_minimax_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_gemini_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_deepseek_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_anthropic_provider(const ProviderConfig& c);
std::shared_ptr<const ChatProvider> new_cloud_ai_provider(const ProviderConfig& c);

// The line rule shared by the chat-completions streams (OpenAI family and DeepSeek): data
// lines only, "[DONE]" or a choice's finish_reason ends the answer.
LineOutcome handle_completions_line(const std::string& line, ChatSender& events);

// One streamed chat-completions request in OpenAI's shape to `url`; `extra` members are
// added to the body. Errors start with `prefix`. With `user_server`, a blank key sends no
// Authorization header and plain http is not refused; otherwise a blank key is an error.
ChatResult stream_chat_completions(const std::string& url, const std::string& api_key, const std::string& model,
                                   const ChatRequest& request, const Json& extra, const std::string& prefix,
                                   ChatSender& events, const CancelReceiver& cancel, bool user_server = false);

}  // namespace parlova::ai
