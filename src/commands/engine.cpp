// The local engine's commands: thin adapters over ai/engine/local_engine, ai/engine/install,
// ai/engine/models and ai/engine/registry. Engine failures reach the page as their plain text.

#include "ai/engine/install.h"
#include "ai/engine/models.h"
#include "ai/engine/local_engine.h"
#include "ai/engine/registry.h"
#include "ai/engine/system_info.h"
#include "commands/command.h"

namespace parlova {
namespace {

// The returned function keeps a reference to app, not a copy, so it must not be called after app
// is gone. Event names and payloads go out unchanged.
EngineEvents events_of(App& app) {
  return [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
}

// Runs body and returns its JSON. An EngineError is turned into a command failure with the same
// text; other exceptions leave unchanged.
template <class F>
Json guarded(F&& body) {
  try {
    return body();
  } catch (const EngineError& e) {
    fail(e.what());
  }
}

// Called without guarded, so an exception from engine_status is not translated here. The same
// holds for stopping the engine and setting the model.
Json engine_status_cmd(Invocation& inv) { return engine_status(inv.state<LocalEngine>()); }

// The null reply comes only after install_engine has returned; what happens before that reaches
// the page as events.
Json engine_install_cmd(Invocation& inv) {
  return guarded([&] {
    install_engine(inv.state<LocalEngine>(), events_of(inv.app()));
    return Json(nullptr);
  });
}

// The reply carries the value ensure_engine_running returns, unlike the install and pull commands,
// which answer null.
Json engine_start_cmd(Invocation& inv) {
  return guarded([&] { return Json(ensure_engine_running(inv.state<LocalEngine>(), events_of(inv.app()))); });
}

Json engine_stop_cmd(Invocation& inv) {
  stop_engine(inv.state<LocalEngine>());
  return nullptr;
}

Json engine_pull_model_cmd(Invocation& inv) {
  // Read outside guarded, so a missing or mistyped argument fails with the error of inv.arg itself
  // and the engine is never asked.
  const auto model = inv.arg<std::string>("model");
  return guarded([&] {
    pull_model(inv.state<LocalEngine>(), model, events_of(inv.app()));
    return Json(nullptr);
  });
}

Json engine_delete_model_cmd(Invocation& inv) {
  const auto model = inv.arg<std::string>("model");
  return guarded([&] {
    delete_model(inv.state<LocalEngine>(), model);
    return Json(nullptr);
  });
}

Json engine_set_model_cmd(Invocation& inv) {
  set_active_model(inv.state<LocalEngine>(), inv.arg<std::string>("model"));
  return nullptr;
}

Json engine_warmup_cmd(Invocation& inv) {
  const auto model = inv.arg<std::string>("model");
  return guarded([&] {
    warmup_model(inv.state<LocalEngine>(), model);
    return Json(nullptr);
  });
}

Json engine_installed_models_cmd(Invocation& inv) {
  return guarded([&] { return installed_models(inv.state<LocalEngine>(), events_of(inv.app())); });
}

Json engine_benchmark_cmd(Invocation& inv) {
  const auto model = inv.arg<std::string>("model");
  // The conversion to JSON also happens inside guarded, so the benchmark's result object does not
  // leave the lambda.
  return guarded([&] { return benchmark_model(inv.state<LocalEngine>(), model, events_of(inv.app())).to_json(); });
}

Json engine_runtime_info_cmd(Invocation& inv) {
  auto& engine = inv.state<LocalEngine>();
  // The system probe is evaluated inside guarded as well, so an EngineError from either call is
  // reported the same way.
  return guarded([&] { return runtime_info(engine, read_system_info()); });
}

Json engine_registry_cmd(Invocation& inv) {
  // The override is optional and stays so: it is handed to the ranking next to the measured
  // memory, and the choice between the two is made there. An absent forceRefresh counts as false.
  const auto override_mb = inv.opt<std::uint32_t>("vramOverrideMb");
  const bool force = inv.opt<bool>("forceRefresh").value_or(false);
  return guarded([&] {
    auto entries = load_library_entries(force);
    const auto system = read_system_info();
    Json out = Json::array();
    // Entries are appended in the order the ranking returns them, so the page receives them
    // already ranked.
    for (const auto& r : rank_registry_entries(entries, system.total_ram_mb, system.vram_available_mb, override_mb))
      out.push_back(r.to_json());
    return out;
  });
}

Json engine_catalog_cmd(Invocation&) { return catalog_json(); }

// Synchronous: the probe must not start a program on this thread.
Json engine_system_info_cmd(Invocation& inv) { return read_system_info_nowait(inv.app()).to_json(); }

// Runs as a Sync command, so it takes the same no-wait probe as engine_system_info_cmd. An absent
// override is passed on as absent.
Json engine_catalog_with_fit_cmd(Invocation& inv) {
  const auto override_mb = inv.opt<std::uint32_t>("vramOverrideMb");
  return catalog_with_fit(read_system_info_nowait(inv.app()), override_mb);
}

}  // namespace

// The strings are the names callers use, so renaming one breaks its callers even though this still
// compiles. Commands that take the LocalEngine or call read_system_info are Async. The three Sync
// ones need only the catalog or the no-wait probe; one that starts to use the full probe has to
// become Async.
void register_engine_commands(CommandTable& table) {
  table.add("engine_status", Mode::Async, engine_status_cmd);
  table.add("engine_install", Mode::Async, engine_install_cmd);
  table.add("engine_start", Mode::Async, engine_start_cmd);
  table.add("engine_stop", Mode::Async, engine_stop_cmd);
  table.add("engine_pull_model", Mode::Async, engine_pull_model_cmd);
  table.add("engine_delete_model", Mode::Async, engine_delete_model_cmd);
  table.add("engine_set_model", Mode::Async, engine_set_model_cmd);
  table.add("engine_warmup", Mode::Async, engine_warmup_cmd);
  table.add("engine_installed_models", Mode::Async, engine_installed_models_cmd);
  table.add("engine_benchmark", Mode::Async, engine_benchmark_cmd);
  table.add("engine_runtime_info", Mode::Async, engine_runtime_info_cmd);
  table.add("engine_registry", Mode::Async, engine_registry_cmd);
  table.add("engine_catalog", Mode::Sync, engine_catalog_cmd);
  table.add("engine_system_info", Mode::Sync, engine_system_info_cmd);
  table.add("engine_catalog_with_fit", Mode::Sync, engine_catalog_with_fit_cmd);
}

}  // namespace parlova
