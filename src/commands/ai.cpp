// Commands of the writing features: prompt language, meeting summary, title suggestion, and
// the API-key store (write-only from the page: keys go in, only their presence comes out).
#include <thread>

#include "ai/providers/api_keys.h"
#include "ai/engine/local_engine.h"
#include "ai/providers/prompt_language.h"
#include "ai/providers/provider.h"
#include "ai/writing/summary.h"
#include "ai/writing/titles.h"
#include "app.h"
#include "commands/command.h"
#include "storage/database.h"

namespace parlova {

namespace {

Json set_prompt_language_cmd(Invocation& inv) {
  ai::set_prompt_language(ai::parse_prompt_language(inv.arg<std::string>("language")));
  return nullptr;
}

Json generate_meeting_summary_cmd(Invocation& inv) {
  ai::SummaryRequest request;
  request.recording_id = inv.arg<std::string>("recordingId");
  request.provider = inv.arg<ai::ProviderConfig>("providerCfg");
  request.prompt_template = inv.arg<std::string>("promptTemplate");
  request.timeout_ms = inv.opt<std::uint64_t>("timeoutMs");
  auto& db = inv.state<Db>();
  App& app = inv.app();
  auto spawn = [&app](std::function<void()> task) {
    if (!app.runtime().spawn(task)) std::thread(std::move(task)).detach();
  };
  return to_json(ai::generate_meeting_summary(db, request, spawn));
}

Json suggest_title_cmd(Invocation& inv) {
  auto transcript = inv.arg<std::string>("transcript");
  auto model = inv.opt<std::string>("model");
  bool cloud = inv.opt<bool>("cloud").value_or(false);
  return ai::generate_title(transcript, model, cloud, inv.state<LocalEngine>());
}

std::string key_choice(Invocation& inv) {
  auto choice = inv.arg<std::string>("choice");
  if (!ai::valid_key_choice(choice)) fail("Unknown provider choice for an API key");
  return choice;
}

template <class F>
auto with_store(F&& f) {
  try {
    return f(ai::api_key_store());
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    fail(std::string("The key store failed: ") + e.what());
  }
}

Json api_key_set_cmd(Invocation& inv) {
  auto choice = key_choice(inv);
  Secret key(inv.arg<std::string>("key"));
  return with_store([&](ai::ApiKeyStore& store) {
    // An empty field means "no key": the entry goes rather than holding an empty text.
    if (key.empty()) {
      store.remove(choice);
    } else {
      store.set(choice, key);
    }
    return Json(nullptr);
  });
}

Json api_key_has_cmd(Invocation& inv) {
  auto choice = key_choice(inv);
  return with_store([&](ai::ApiKeyStore& store) {
    auto key = store.get(choice);
    return Json(key.has_value() && !key->empty());
  });
}

Json api_key_delete_cmd(Invocation& inv) {
  auto choice = key_choice(inv);
  return with_store([&](ai::ApiKeyStore& store) {
    store.remove(choice);
    return Json(nullptr);
  });
}

// Where keys are kept: "secret-service" (the desktop's key store) or "file" (an owner-only
// file), so that the settings say where a key really is.
Json api_key_store_kind_cmd(Invocation&) {
  return with_store([&](ai::ApiKeyStore& store) { return Json(store.kind()); });
}

}  // namespace

void register_ai_commands(CommandTable& table) {
  table.add("set_prompt_language", Mode::Sync, set_prompt_language_cmd);
  table.add("generate_meeting_summary", Mode::Async, generate_meeting_summary_cmd);
  table.add("suggest_title_from_transcript", Mode::Async, suggest_title_cmd);
  table.add("api_key_set", Mode::Async, api_key_set_cmd);
  table.add("api_key_has", Mode::Async, api_key_has_cmd);
  table.add("api_key_delete", Mode::Async, api_key_delete_cmd);
  table.add("api_key_store_kind", Mode::Async, api_key_store_kind_cmd);
}

}  // namespace parlova
