#pragma once
// Title suggestions: the maker's cloud (when asked and a device token is held), else the local
// engine, tidied into a slug; the transcript's own keywords when no model gives a usable one.
// Never fails: every failure falls through to the next source.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace parlova {
struct LocalEngine;
}

namespace parlova::ai {

inline constexpr const char* kDefaultTitleModel = "qwen2.5:3b-instruct-q4_K_M";

std::string title_prompt(std::string_view transcript);

struct GenerateText {
  bool ok = false;
  std::string text;  // the reply when ok, else the error
};
// One generation on the local engine, not streamed, within `timeout`.
GenerateText local_engine_generate(LocalEngine& engine, const std::string& model, const std::string& prompt,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string generate_title(const std::string& transcript, const std::optional<std::string>& model, bool cloud,
                           LocalEngine& engine);

}  // namespace parlova::ai
