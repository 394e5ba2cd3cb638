#pragma once
// Which language model a call talks to, and the factory that turns that choice into a client.
// The front end sends a complete configuration with every call ("providerCfg"); the core keeps
// none between calls. Keys the page leaves out are filled in here from the key store (or the
// device token for the maker's cloud), so keys need not travel through the page at all.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers/chat.h"
#include "util/json.h"

namespace parlova::ai {

enum class ProviderKind { Ollama, OpenAi, Anthropic, Gemini, Mistral, DeepSeek, MiniMax, OpenAiCompat, ParlovaCloud };

struct ProviderConfig {
  ProviderKind kind = ProviderKind::Ollama;
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
};

// "ollama", "openai-compat", "parlova-cloud", ...
std::string_view provider_kind_wire_name(ProviderKind kind);
// "Ollama", "OpenaiCompat", "ParlovaCloud", ...: for log lines only.
std::string_view provider_kind_diagnostic(ProviderKind kind);
Json provider_kind_value(ProviderKind kind);
// The model a client of the kind asks for when the configuration names none.
std::string_view default_model_of(ProviderKind kind);
// Whether the kind sends a key of the user's (the cloud's token is not one).
bool provider_kind_takes_user_key(ProviderKind kind);

// Reads "providerCfg": an object {kind, url, apiKey, model} or an array in that order.
// Throws JsonReadError with the reader's text.
ProviderConfig read_provider_config(const Json& value);
ProviderKind deserialize_provider_kind(const Json& value);

// Default origins of the public APIs (https, no path).
inline constexpr const char* kOpenAiOrigin = "https://api.openai.com";
inline constexpr const char* kAnthropicOrigin = "https://api.anthropic.com";
inline constexpr const char* kGeminiOrigin = "https://generativelanguage.googleapis.com";
inline constexpr const char* kMistralOrigin = "https://api.mistral.ai";
inline constexpr const char* kDeepSeekOrigin = "https://api.deepseek.com";
inline constexpr const char* kMiniMaxOrigin = "https://api.minimax.io";
inline constexpr const char* kOllamaDefaultUrl = "http://localhost:11434";
inline constexpr const char* kCloudModel = "claude-haiku-5-5";

// One client per kind; never fails (a bad address or key shows up when it streams). A key
// left out is looked up in the key store by the kind's wire name; for the cloud kind the
// device token held by the application is used.
std::shared_ptr<const ChatProvider> build_provider(ProviderConfig config);

// The same without filling anything in: what the configuration says, with the kind's defaults.
std::shared_ptr<const ChatProvider> build_provider_as_given(const ProviderConfig& config);

}  // namespace parlova::ai

namespace parlova {
// So that commands read "providerCfg" like any other argument.
template <>
struct JsonReader<ai::ProviderConfig> {
  static ai::ProviderConfig read(const Json& v) { return ai::read_provider_config(v); }
};
// A kind given twice would leave the choice of service to the order of the keys.
template <>
inline constexpr bool kRefusesRepeatedFields<ai::ProviderConfig> = true;
}  // namespace parlova
