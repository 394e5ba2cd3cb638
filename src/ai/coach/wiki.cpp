// The coach's side of the companion wiki: wiring the real navigator and research tools into
// the coach's hooks, one navigation as a run makes it, and the semantic supplement both kinds
// of run add to what the navigation selected.
#include "ai/coach/wiki.h"

#include <set>

#include "ai/coach/context.h"
#include "ai/coach/events.h"
#include "ai/coach/retrieval.h"
#include "ai/coach/runs.h"
#include "ai/wiki/wiki_navigator.h"
#include "ai/wiki/research_tools.h"
#include "app.h"

namespace parlova {

// Fills a complete local set first and hands it over in one call, so no partly wired set is passed
// on.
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
  // The two early returns set only the error text and leave the kind at its default, which must
  // therefore remain Failed.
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
    // Without a wake receiver the navigator gets a null flag, and the deadline is the only limit
    // passed to it.
    return deps.hooks.navigate(*deps.wiki, request, deadline, wake ? wake->flag() : nullptr);
  } catch (const std::exception& e) {
    out.kind = WikiNavOutcome::Kind::Failed;
    out.error = e.what();
    return out;
  }
}

std::variant<SupplementOutcome, std::string> add_semantic_supplement(
    const CoachRunDeps& deps, const std::string& run_id, const CoachRunHandle& handle, SteadyTime deadline,
    const std::vector<std::string>& queries, const std::vector<kb::RagDocument>& documents,
    const std::string& project_id, const std::filesystem::path& wiki_folder, bool announce_with_sources,
    std::vector<kb::RagSearchHit>& hits, std::string& context) {
  // Taken before the search, so the announcement shows the hits as they stand now; left empty, the
  // event carries no sources.
  std::optional<std::vector<kb::RagSearchHit>> announced;
  if (announce_with_sources) announced = hits;
  emit_coach_progress(*deps.app, run_id, "searching", "Expanding with local semantic search", announced);
  // Documents already represented in `hits` are passed along as seen. A hit without a document id
  // adds nothing.
  std::set<std::string> seen;
  for (const auto& h : hits) {
    if (h.document_id) seen.insert(*h.document_id);
  }
  Db* db = deps.db;
  RagEngine* rag = deps.rag;
  auto found = await_retrieval_task<SemanticSupplement>(
      deps.spawn,
      [rag, db, queries, documents, project_id, wiki_folder, seen] {
        // The supplement returns a plain value, so it is wrapped for the wait. An error can then
        // come only from the wait itself or from an exception in the task.
        return Fallible<SemanticSupplement>(
            semantic_wiki_supplement(*rag, *db, queries, documents, project_id, wiki_folder, seen));
      },
      deadline, handle.wake, handle.cancelled);
  // Must stay ahead of the formatting below, so that a failed wait leaves the caller's hits and
  // context untouched.
  if (auto* err = std::get_if<1>(&found)) return *err;
  auto& supplement = std::get<0>(found);
  // Runs before the step events, so each of them carries the extended list as its sources.
  format_semantic_fragment(hits, context, supplement.hits);
  for (const auto& step : supplement.steps) {
    emit_coach_progress(*deps.app, run_id, "searching", "Semantic search: " + step.result_summary, hits);
  }
  // Counts what the supplement found, not the length of the combined `hits`. Moving the steps out
  // does not affect the separate hit list.
  return SupplementOutcome{std::move(supplement.steps), supplement.hits.size()};
}

}  // namespace parlova
