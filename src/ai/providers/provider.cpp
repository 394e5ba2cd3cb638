/*
 * Turns the configuration sent with a call into a client. read_provider_config checks the JSON and
 * leaves out what was not given, build_provider fills in an absent key, and
 * build_provider_as_given picks the constructor, which supplies the default address and model. One
 * table, kKinds, holds the names and default models, and both directions of the name mapping read
 * it. Bad JSON throws, whereas a key that cannot be found still yields a client.
 */
#include "ai/providers/provider.h"

#include <array>
#include <cstdio>

#include "ai/providers/api_keys.h"
#include "ai/providers/clients.h"
#include "net/device_token.h"

namespace parlova::ai {

namespace {

struct KindRow {
  ProviderKind kind;
  const char* wire;
  const char* diagnostic;
  const char* model;
};

// The rows must stand in the order of the ProviderKind enumerators, because row() uses the enum
// value as an index: Gemini is 3 and finds the fourth row. A new kind needs its row at the same
// position. The model column repeats defaults written in the constructors, such as
// "gemini-2.5-flash" in new_gemini_provider, so change both together.
constexpr std::array<KindRow, 9> kKinds = {{
    {ProviderKind::Ollama, "ollama", "Ollama", "qwen2.5:3b"},
    {ProviderKind::OpenAi, "openai", "Openai", "gpt-4o-mini"},
    {ProviderKind::Anthropic, "anthropic", "Anthropic", "claude-haiku-4-5"},
    {ProviderKind::Gemini, "gemini", "Gemini", "gemini-2.5-flash"},
    {ProviderKind::Mistral, "mistral", "Mistral", "mistral-small-latest"},
    {ProviderKind::DeepSeek, "deepseek", "Deepseek", "deepseek-flash"},
    {ProviderKind::MiniMax, "minimax", "Minimax", "MiniMax-M2"},
    {ProviderKind::OpenAiCompat, "openai-compat", "OpenaiCompat", "gpt-4o-mini"},
    {ProviderKind::ParlovaCloud, "parlova-cloud", "ParlovaCloud", kCloudModel},
}};

const KindRow& row(ProviderKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::optional<std::string> optional_field(const Json& v, const char* key) {
  // Null counts as left out, but an empty string is kept as a value, which later prevents both the
  // default and the key lookup.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw JsonReadError("invalid type: " + describe_json(v) + ", expected a string for `" + key + "`");
  return v.get<std::string>();
}

}  // namespace

std::string_view provider_kind_wire_name(ProviderKind kind) { return row(kind).wire; }
std::string_view provider_kind_diagnostic(ProviderKind kind) { return row(kind).diagnostic; }
std::string_view default_model_of(ProviderKind kind) { return row(kind).model; }
Json provider_kind_value(ProviderKind kind) { return Json(row(kind).wire); }

bool provider_kind_takes_user_key(ProviderKind kind) {
  return kind != ProviderKind::Ollama && kind != ProviderKind::ParlovaCloud;
}

ProviderKind deserialize_provider_kind(const Json& value) {
  if (!value.is_string()) throw_invalid_type(value, "a provider kind");
  const auto& name = value.get_ref<const std::string&>();
  for (const auto& r : kKinds) {
    // The match is exact, case included: "openai" is found, "OpenAI" ends in the error below.
    if (name == r.wire) return r.kind;
  }
  std::string expected;
  for (const auto& r : kKinds) {
    if (!expected.empty()) expected += ", ";
    expected += std::string("`") + r.wire + "`";
  }
  throw JsonReadError("unknown variant `" + name + "`, expected one of " + expected);
}

ProviderConfig read_provider_config(const Json& value) {
  ProviderConfig c;
  if (value.is_object()) {
    bool has_kind = false;
    // Keys other than these four are ignored.
    for (const auto& [key, v] : value.items()) {
      if (key == "kind") {
        c.kind = deserialize_provider_kind(v);
        has_kind = true;
      } else if (key == "url") {
        c.url = optional_field(v, "url");
      } else if (key == "apiKey") {
        c.api_key = optional_field(v, "apiKey");
      } else if (key == "model") {
        c.model = optional_field(v, "model");
      }
    }
    // Without this check a missing kind would silently mean Ollama, the default of ProviderConfig.
    if (!has_kind) throw JsonReadError("missing field `kind`");
    return c;
  }
  if (value.is_array()) {
    // Trailing elements may be left out: ["openai"] sets the kind alone, while an empty array or
    // one of five elements is refused.
    if (value.empty() || value.size() > 4) {
      throw JsonReadError("invalid length " + std::to_string(value.size()) +
                          ", expected struct ProviderConfig with 4 elements");
    }
    c.kind = deserialize_provider_kind(value[0]);
    if (value.size() > 1) c.url = optional_field(value[1], "url");
    if (value.size() > 2) c.api_key = optional_field(value[2], "apiKey");
    if (value.size() > 3) c.model = optional_field(value[3], "model");
    return c;
  }
  throw_invalid_type(value, "struct ProviderConfig");
}

std::shared_ptr<const ChatProvider> build_provider_as_given(const ProviderConfig& c) {
  switch (c.kind) {
    case ProviderKind::Ollama: return new_ollama_provider(c);
    // new_openai_provider returns a value for the wrappers' sake, so this is where it moves to
    // shared ownership.
    case ProviderKind::OpenAi: return std::make_shared<OpenAiProvider>(new_openai_provider(c));
    case ProviderKind::Anthropic: return new_anthropic_provider(c);
    case ProviderKind::Gemini: return new_gemini_provider(c);
    case ProviderKind::Mistral: return new_mistral_provider(c);
    case ProviderKind::DeepSeek: return new_deepseek_provider(c);
    case ProviderKind::MiniMax: return new_minimax_provider(c);
    case ProviderKind::OpenAiCompat: return new_openai_compat_provider(c);
    case ProviderKind::ParlovaCloud: return new_cloud_ai_provider(c);
  }
  // Reached only when kind holds a number that is no enumerator.
  return new_ollama_provider(c);
}

std::shared_ptr<const ChatProvider> build_provider(ProviderConfig config) {
  // Only an absent key is looked up; an empty one counts as given and goes to the client as it is.
  if (!config.api_key) {
    if (config.kind == ProviderKind::ParlovaCloud) {
      // With no token the key stays absent and the client is still built.
      if (auto token = current_device_token()) config.api_key = token->str();
    } else if (provider_kind_takes_user_key(config.kind)) {
      try {
        // The store is asked by wire name, "openai-compat" for example, so renaming a kind in
        // kKinds would lose sight of keys saved under the old name.
        if (auto key = api_key_store().get(std::string(provider_kind_wire_name(config.kind)))) {
          config.api_key = key->str();
        }
      } catch (const std::exception& e) {
        // The call then reports a missing key, which tells the user what to fix.
        std::fprintf(stderr, "[keys] %s\n", e.what());
      }
    }
  }
  return build_provider_as_given(config);
}

}  // namespace parlova::ai
