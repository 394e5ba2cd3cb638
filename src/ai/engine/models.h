#pragma once
// What the core does with the engine's models: download with progress events, removal,
// the installed list, warm-up, a short benchmark and where the loaded model sits (graphics
// memory or not). Each operation finds the engine's port first and holds no lock while it
// talks to the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/engine/local_engine.h"
#include "ai/engine/system_info.h"

namespace parlova {

// A model reference the engine may be sent: 1 to 200 characters of letters, digits and
// "._:/-" (as in "qwen2.5:3b-instruct-q4_K_M"). Throws EngineError "invalid model name".
void check_model_name(std::string_view model);

// "llama3.2" -> "llama3.2:latest"; a name with a tag stays as it is.
std::string with_tag(std::string_view model);

// The port of the running engine, starting or adopting it when none is known.
std::uint16_t engine_port_or_start(LocalEngine& engine, const EngineEvents& emit);

// Downloads a model, sending "engine:model-progress" per line. Succeeds only when that exact
// tag is listed afterwards; the model becomes the active one.
void pull_model(LocalEngine& engine, const std::string& model, const EngineEvents& emit);
void delete_model(LocalEngine& engine, const std::string& model);
// [{"name", "sizeBytes", "modifiedAt"}] of the engine's store.
Json installed_models(LocalEngine& engine, const EngineEvents& emit);
// Loads the model for thirty minutes; needs a known port ("engine not running").
void warmup_model(LocalEngine& engine, const std::string& model);

struct BenchmarkResult {
  std::string model;
  std::uint64_t first_token_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint32_t token_count = 0;
  float tokens_per_sec = 0;
  std::string output;
  Json to_json() const;
};
// Pieces per second after the first piece; the span is at least one millisecond.
float tokens_per_second(std::uint32_t pieces, std::uint64_t first_ms, std::uint64_t total_ms);
BenchmarkResult benchmark_model(LocalEngine& engine, const std::string& model, const EngineEvents& emit);

// The runtime record for a list of loaded models, the active model and the machine.
Json runtime_info_for(std::uint16_t port, const std::vector<engine::PsLine>& loaded,
                      const std::optional<std::string>& active, const SystemInfo& system);
Json runtime_info(LocalEngine& engine, const SystemInfo& system);

}  // namespace parlova
