/*
 * Carries out the model operations on the local engine's HTTP API: download, delete, list, warm
 * up, benchmark and report on GPU use. Most of them start an engine when no port is stored, while
 * warmup_model and runtime_info refuse instead. A successful pull, warm-up or benchmark makes its
 * model the active one, which runtime_info then prefers among the loaded models. Failures of the
 * HTTP layer are turned into EngineError, mostly with a prefix that names the step.
 */
#include "ai/engine/models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ai/engine/install.h"
#include "net/http_client.h"

namespace parlova {
namespace {

// This text and the prompt below are the same for each model tested, so the figures can be
// compared; changing either makes earlier results a poor measure.
constexpr const char* kBenchSystem =
    "You are Zazaduzud, a meeting copilot. Always answer in the language of the question. Return 2 one-line bullets "
    "with phrases ready to say. Nothing else.";
constexpr const char* kBenchPrompt =
    "A customer just asked: 'why should we choose your product over competitor X?'. Give me 2 concrete answers I can "
    "say right now.";

std::string one_decimal(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits and the signs . _ : / - and throws on anything else.
// "llama3:8b" passes; a blank, a quote or a byte of an accented letter does not.
void check_model_name(std::string_view model) {
  if (model.empty() || model.size() > 200) throw EngineError("invalid model name");
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == ':' || c == '/' || c == '-';
    if (!ok) throw EngineError("invalid model name");
  }
}

std::string with_tag(std::string_view model) {
  // A colon inside the last path part is the tag's; one before a "/" belongs to a host.
  auto slash = model.rfind('/');
  auto colon = model.rfind(':');
  // In "localhost:5000/m" the colon is at 9 and the slash at 14, so it belongs to the host and
  // ":latest" is added. "m:7b" has no slash and is returned as it is.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) return std::string(model);
  return std::string(model) + ":latest";
}

std::uint16_t engine_port_or_start(LocalEngine& engine, const EngineEvents& emit) {
  // A stored port is taken without a probe; the caller's own request shows whether the engine
  // still answers.
  if (auto port = engine_port(engine)) return *port;
  return ensure_engine_running(engine, emit);
}

void pull_model(LocalEngine& engine, const std::string& model, const EngineEvents& emit) {
  check_model_name(model);
  const auto port = engine_port_or_start(engine, emit);
  std::optional<std::string> last_status;
  // Set only by the engine's own "success" line. A stream that merely ends proves nothing, as a
  // cut connection ends it too.
  bool finished = false;
  try {
    engine::stream_lines(port, "/api/pull", Json{{"name", model}, {"stream", true}}, std::chrono::milliseconds(0),
                         "pull http", [&](std::string_view raw) {
                           engine::PullLine line;
                           try {
                             line = engine::decode_pull_line(raw);
                           } catch (const JsonReadError&) {
                             // A line that cannot be read is skipped rather than ending a long
                             // download; the checks after the stream decide whether it worked.
                             return engine::LineStep::Continue;
                           }
                           // Thrown as the type the handler below catches, so the engine's own
                           // words reach the user with the "ollama: " prefix.
                           if (line.error) throw engine::EngineCallError("ollama: " + *line.error);
                           last_status = line.status;
                           // The engine's last line of a finished download.
                           if (line.status == "success") finished = true;
                           // A line without a status shows the model's name instead, and missing
                           // byte counts are sent as 0.
                           if (emit)
                             emit("engine:model-progress",
                                  engine_progress("model", line.status.value_or(model), line.completed.value_or(0),
                                                  line.total.value_or(0)));
                           return engine::LineStep::Continue;
                         });
  } catch (const engine::EngineCallError& e) {
    std::string text = e.what();
    // A request that never got through reads "pull init: ...".
    if (text.rfind("pull http: ", 0) == 0) text = "pull init: " + text.substr(11);
    throw EngineError(text);
  }
  if (!finished) {
    throw EngineError("chunk: the download stream ended before the engine reported success (last status: " +
                      last_status.value_or("desconocido") + ")");
  }
  // Both sides get their tag before they are compared: a pull of "m" is listed by the engine as
  // "m:latest".
  const std::string wanted = with_tag(model);
  bool installed = false;
  // A failed listing comes back empty, so it ends in the error below just as a missing model does.
  for (const auto& name : probe_engine_models(port)) installed = installed || with_tag(name) == wanted;
  if (!installed) {
    throw EngineError("pull finished but the model does not appear installed (last status: " +
                      last_status.value_or("desconocido") + ")");
  }
  set_active_model(engine, model);
  // One of one, so that a progress display ends full.
  if (emit) emit("engine:model-progress", engine_progress("model", "instalado", 1, 1));
}

void delete_model(LocalEngine& engine, const std::string& model) {
  check_model_name(model);
  // The empty function means no events: a start triggered from here goes unannounced.
  const auto port = engine_port_or_start(engine, {});
  engine::SimpleReply reply;
  try {
    reply = engine::engine_request(port, "DELETE", "/api/delete", Json{{"name", model}}, std::chrono::seconds(15));
  } catch (const net::HttpError& e) {
    throw EngineError(std::string("delete http: ") + e.what());
  }
  if (reply.status < 200 || reply.status > 299)
    throw EngineError("delete http " + engine::status_text(reply.status) + ": " + reply.body);
  if (auto lock = engine.process.lock()) {
    // Only the deleted model's own selection is cleared; another active model stays.
    if ((*lock)->active_model == model) (*lock)->active_model.reset();
  }
}

Json installed_models(LocalEngine& engine, const EngineEvents& emit) {
  const auto port = engine_port_or_start(engine, emit);
  Json out = Json::array();
  // A failed listing yields an empty array here, the same as an engine without models.
  for (const auto& t : list_engine_models(port)) {
    out.push_back(Json{{"name", t.name},
                       {"sizeBytes", t.size},
                       {"modifiedAt", t.modified_at ? Json(*t.modified_at) : Json(nullptr)}});
  }
  return out;
}

void warmup_model(LocalEngine& engine, const std::string& model) {
  const auto port = engine_port(engine);
  // Unlike the pull and the benchmark, a warm-up does not start the engine.
  if (!port) throw EngineError("engine not running");
  check_model_name(model);
  engine::SimpleReply reply;
  try {
    // Asking for a single token is enough, as the aim is to get the weights loaded. The long limit
    // leaves time for a big model to load, and keep_alive holds it in memory for half an hour
    // afterwards.
    reply = engine::engine_request(*port, "POST", "/api/generate",
                                   Json{{"model", model},
                                        {"prompt", "ok"},
                                        {"stream", false},
                                        {"think", false},
                                        {"keep_alive", "30m"},
                                        {"options", Json{{"num_predict", 1}}}},
                                   std::chrono::seconds(120));
  } catch (const net::HttpError& e) {
    throw EngineError(std::string("warmup http: ") + e.what());
  }
  if (reply.status < 200 || reply.status > 299)
    throw EngineError("warmup status: HTTP status " + engine::status_text(reply.status));
  // Reached only after a 2xx reply, so a model that failed to load does not become the active one.
  set_active_model(engine, model);
}

Json BenchmarkResult::to_json() const {
  return Json{{"model", model},          {"firstTokenMs", first_token_ms}, {"totalMs", total_ms},
              {"tokenCount", token_count}, {"tokensPerSec", tokens_per_sec}, {"output", output}};
}

float tokens_per_second(std::uint32_t pieces, std::uint64_t first_ms, std::uint64_t total_ms) {
  if (pieces == 0) return 0.0f;
  // The time before the first piece, spent on loading and on reading the prompt, is left out: 50
  // pieces with first_ms 500 and total_ms 3000 give 50 * 1000 / 2500 = 20 per second.
  std::uint64_t span = total_ms > first_ms ? total_ms - first_ms : 0;
  // A reply that arrives within one millisecond would otherwise divide by zero; one piece then
  // counts as 1000 per second.
  if (span == 0) span = 1;
  return static_cast<float>(pieces) * 1000.0f / static_cast<float>(span);
}

BenchmarkResult benchmark_model(LocalEngine& engine, const std::string& model, const EngineEvents& emit) {
  check_model_name(model);
  const auto port = engine_port_or_start(engine, emit);
  BenchmarkResult r;
  r.model = model;
  std::optional<std::uint64_t> first;
  bool done = false;
  // The clock starts after the port is known, so starting the engine is not measured, while
  // loading the model is.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const Json body{{"model", model},
                  {"system", kBenchSystem},
                  {"prompt", kBenchPrompt},
                  {"stream", true},
                  {"think", false},
                  {"keep_alive", "30m"},
                  {"options", Json{{"temperature", 0.4}, {"num_predict", 180}}}};
  try {
    engine::stream_lines(port, "/api/generate", body, std::chrono::seconds(120), "benchmark http",
                         [&](std::string_view raw) {
                           engine::Line line;
                           try {
                             line = engine::decode_line(raw);
                           } catch (const JsonReadError&) {
                             return engine::LineStep::Continue;
                           }
                           if (line.error) throw engine::EngineCallError(*line.error);
                           const std::string* piece = nullptr;
                           // Some models send thinking text although it was switched off. It
                           // counts as output when the line holds no answer text, so the
                           // first-token time is still right for them.
                           if (!line.response.empty()) piece = &line.response;
                           else if (line.thinking && !line.thinking->empty()) piece = &*line.thinking;
                           if (piece) {
                             if (!first) first = elapsed();
                             r.output += *piece;
                             // Counts streamed pieces of text, not tokens reported by the engine;
                             // the speed is worked out from this number.
                             ++r.token_count;
                           }
                           if (line.done) {
                             done = true;
                             return engine::LineStep::PauseChunk;
                           }
                           return engine::LineStep::Continue;
                         });
  } catch (const engine::EngineCallError& e) {
    throw EngineError(e.what());
  }
  // Figures from a reply that was cut short would mislead, so none are returned.
  if (!done) throw EngineError("chunk: the reply ended before the engine reported it done");
  r.total_ms = elapsed();
  // When no text came at all, the first-token time equals the total and the speed comes out as 0.
  r.first_token_ms = first.value_or(r.total_ms);
  r.tokens_per_sec = tokens_per_second(r.token_count, r.first_token_ms, r.total_ms);
  set_active_model(engine, model);
  return r;
}

Json runtime_info_for(std::uint16_t port, const std::vector<engine::PsLine>& loaded,
                      const std::optional<std::string>& active, const SystemInfo& system) {
  // Points into loaded, which has to outlive it; nothing here changes that list.
  const engine::PsLine* chosen = nullptr;
  if (active) {
    for (const auto& l : loaded)
      if (l.name == *active) {
        chosen = &l;
        break;
      }
  }
  // The active model may have been unloaded meanwhile, or none was chosen. The first loaded model
  // is described then, under its own name.
  if (!chosen && !loaded.empty()) chosen = &loaded.front();

  // Megabytes to gigabytes: 6144 / 1024 is shown as "6.0".
  const std::string free_gb = one_decimal(static_cast<float>(system.vram_available_mb) / 1024.0f);
  const std::string total_gb = one_decimal(static_cast<float>(system.vram_mb) / 1024.0f);
  Json out{{"port", port}};
  // The idle answer has the same keys as the full one, so its readers need no special case.
  if (!chosen) {
    out["model"] = nullptr;
    out["onGpu"] = false;
    out["gpuMode"] = "idle";
    out["gpuPercent"] = 0;
    out["diagnostic"] = "No model loaded. Run Warm up or Test to measure the real runtime.";
    out["sizeVram"] = 0;
    out["size"] = 0;
    return out;
  }
  std::uint64_t p = 0;
  std::string mode = "cpu";
  // A size of 0 would divide by zero; such a model stays at 0 percent and "cpu".
  if (chosen->size != 0) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Capped at the largest value instead of wrapping round, which would turn a huge size_vram
    // into a small percentage.
    const std::uint64_t product = chosen->size_vram > max / 100 ? max : chosen->size_vram * 100;
    p = product / chosen->size;
    // With 6 GB of 8 in VRAM, p is 75 and the mode "partial"; from 85 on it is "gpu". The division
    // drops fractions, so a share under 1 percent gives "cpu".
    mode = p >= 85 ? "gpu" : (std::min<std::uint64_t>(p, 100) >= 1 ? "partial" : "cpu");
  }
  // size_vram may be reported larger than size, so the percentage shown is capped at 100.
  const unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(p, 100));
  std::string diagnostic;
  if (mode == "gpu") {
    diagnostic = "Actual GPU use: " + std::to_string(percent) + "% of the model is in VRAM.";
  } else if (mode == "partial") {
    diagnostic = "Partial offload: " + std::to_string(percent) + "% in VRAM and the rest in RAM/CPU. Free VRAM: " +
                 free_gb + "/" + total_gb + " GB. Close apps using the GPU or pick a smaller tag.";
  } else {
    diagnostic = "Actual CPU use: Ollama has not placed any weights in VRAM. Free VRAM: " + free_gb + "/" + total_gb +
                 " GB. Check open apps, GPU drivers and the Ollama runtime.";
  }
  out["model"] = chosen->name;
  out["onGpu"] = chosen->size_vram > 0;
  out["gpuMode"] = mode;
  out["gpuPercent"] = percent;
  out["diagnostic"] = diagnostic;
  out["sizeVram"] = chosen->size_vram;
  out["size"] = chosen->size;
  return out;
}

Json runtime_info(LocalEngine& engine, const SystemInfo& system) {
  const auto port = engine_port(engine);
  if (!port) throw EngineError("engine not running");
  engine::SimpleReply reply;
  try {
    reply = engine::engine_request(*port, "GET", "/api/ps", std::nullopt, std::chrono::seconds(3));
  } catch (const net::HttpError& e) {
    throw EngineError(std::string("ps http: ") + e.what());
  }
  std::vector<engine::PsLine> loaded;
  try {
    // Unlike the model list, a reply that cannot be read is an error here; otherwise it would pass
    // for an idle engine.
    loaded = engine::decode_ps(reply.body);
  } catch (const JsonReadError& e) {
    throw EngineError(std::string("ps parse: ") + e.what());
  }
  std::optional<std::string> active;
  // Read after the request, so the lock is not held across a network call. If the state cannot be
  // locked, the first loaded model is described.
  if (auto lock = engine.process.lock()) active = (*lock)->active_model;
  return runtime_info_for(*port, loaded, active, system);
}

}  // namespace parlova
