// The coach's side of the companion wiki: wiring the real navigator and research tools into
// the coach's hooks, and one navigation as a run makes it.
#include "ai/coach/wiki.h"

#include "ai/coach/context.h"
#include "ai/coach/runs.h"
#include "ai/wiki/wiki_navigator.h"
#include "ai/wiki/research_tools.h"
#include "app.h"

namespace parlova {

void connect_coach_to_wiki() {
  CoachWikiHooks hooks;
  hooks.navigate = navigate_wiki_until_cancelled;
  hooks.parse_tool_call = parse_wiki_tool_call;
  hooks.serialize_tool_call = serialize_wiki_tool_call;
  hooks.research_tool_query = research_tool_query;
  hooks.tool_result_json = wiki_tool_result_json;
  set_coach_wiki_hooks(std::move(hooks));
}

WikiNavOutcome navigate_run_wiki(const CoachRunDeps& deps, const std::string& run_id,
                                 const std::filesystem::path& linked_folder, const std::string& signature,
                                 const std::string& question, SteadyTime deadline, const WakeReceiver& wake) {
  WikiNavOutcome out;
  if (!deps.hooks.navigate) {
    out.error = "wiki navigator unavailable";
    return out;
  }
  if (!deps.wiki) {
    out.error = "the wiki navigator is not available";
    return out;
  }
  WikiNavRequest request;
  request.run_id = run_id;
  request.events = deps.app ? &deps.app->events() : nullptr;
  request.linked_folder = linked_folder;
  request.signature = signature;
  request.question = question;
  try {
    return deps.hooks.navigate(*deps.wiki, request, deadline, wake ? wake->flag() : nullptr);
  } catch (const std::exception& e) {
    out.kind = WikiNavOutcome::Kind::Failed;
    out.error = e.what();
    return out;
  }
}

}  // namespace parlova
