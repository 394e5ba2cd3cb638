// Commands of the meeting coach: the help detector, the run registry, suggestions,
// elaborated answers and the provider connection test. Each adapts its arguments and hands
// over to src/ai/coach/.
#include <thread>

#include "ai/coach/coach.h"
#include "ai/coach/complete.h"
#include "ai/coach/detector.h"
#include "ai/coach/runs.h"
#include "ai/wiki/wiki_navigator.h"
#include "ai/coach/jev.h"
#include "app.h"
#include "commands/command.h"
#include "storage/database.h"
#include "rag.h"

namespace parlova {

namespace {

// Unwraps a coach result in which the string alternative means failure and becomes the command's
// error. T cannot be std::string itself, since the lookup by type needs the two alternatives to
// differ.
template <class T>
T value_or_fail(std::variant<T, std::string> outcome) {
  if (auto* err = std::get_if<std::string>(&outcome)) fail(*err);
  return std::move(std::get<T>(outcome));
}

CoachSpawn runtime_spawn(App& app) {
  return [&app](std::function<void()> task) {
    // The shared pointer lets the runtime's wrapper and the fallback thread refer to one task
    // object, so handing it over copies a pointer and not what the task captured.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    if (!app.runtime().spawn([shared] { (*shared)(); })) std::thread([shared] { (*shared)(); }).detach();
  };
}

// Gathers what a run works with. The pointers are borrowed from the application's states, and a
// state that is not registered fails the command here, before any run starts.
CoachRunDeps run_deps(Invocation& inv) {
  CoachRunDeps d;
  d.app = &inv.app();
  d.coach = &inv.state<CoachState>();
  d.db = &inv.state<Db>();
  d.rag = &inv.state<RagEngine>();
  d.wiki = &inv.state<WikiNavigatorState>();
  d.spawn = runtime_spawn(inv.app());
  d.hooks = coach_wiki_hooks();
  return d;
}

Json ai_coach_suggest(Invocation& inv) {
  CoachSuggestRequest r;
  r.run_id = inv.arg<std::string>("runId");
  r.provider = inv.arg<ai::ProviderConfig>("providerCfg");
  r.system_doc = inv.arg<std::string>("systemDoc");
  r.transcript = inv.arg<std::string>("transcript");
  r.project_id = inv.opt<std::string>("projectId");
  r.response_mode = inv.opt<std::string>("responseMode");
  r.timeout_ms = inv.opt<std::uint64_t>("timeoutMs");
  auto deps = run_deps(inv);
  // A returned string is the failure text; no value means success, which the page sees as null, so
  // the suggestion's text is not part of this answer.
  if (auto err = run_coach_suggestion(r, deps)) fail(*err);
  return nullptr;
}

Json ai_coach_elaborate(Invocation& inv) {
  auto request = inv.arg<ElaborateRequest>("input");
  auto deps = run_deps(inv);
  return to_json(value_or_fail(coach_elaborate(request, deps)));
}

Json ai_coach_test_connection(Invocation& inv) {
  auto config = inv.arg<ai::ProviderConfig>("providerCfg");
  auto outcome = test_provider_connection(config, runtime_spawn(inv.app()));
  // The same text field holds the reason on failure and the message shown on success; only ok
  // tells them apart.
  if (!outcome.ok) fail(outcome.text);
  return outcome.text;
}

Json ai_coach_decide(Invocation& inv) {
  auto request = inv.arg<JevRequest>("input");
  return to_json(value_or_fail(decide_help(inv.state<JevState>(), request)));
}

Json ai_coach_cancel_decision(Invocation& inv) {
  auto run_id = inv.arg<std::string>("runId");
  if (auto err = inv.state<JevState>().cancel_decision(run_id)) fail(*err);
  return nullptr;
}

Json ai_coach_cancel(Invocation& inv) {
  auto run_id = inv.arg<std::string>("runId");
  // Unlike the decision cancel above, which answers null or fails, this one passes the registry's
  // own result on to the page.
  return inv.state<CoachState>().cancel_coach_run(run_id);
}

}  // namespace

void register_coach_commands(CommandTable& table) {
  table.add("ai_coach_suggest", Mode::Async, ai_coach_suggest);
  table.add("ai_coach_elaborate", Mode::Async, ai_coach_elaborate);
  table.add("ai_coach_test_connection", Mode::Async, ai_coach_test_connection);
  table.add("ai_coach_decide", Mode::Async, ai_coach_decide);
  // Both cancels are Sync while the work they stop is Async, so they do not share a queue with it.
  table.add("ai_coach_cancel_decision", Mode::Sync, ai_coach_cancel_decision);
  table.add("ai_coach_cancel", Mode::Sync, ai_coach_cancel);
}

}  // namespace parlova
