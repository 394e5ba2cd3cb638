#pragma once
// The coach's two kinds of run: a suggestion streamed piece by piece on "coach:delta"
// (`run_coach_suggestion`), and one elaborated answer returned whole (`run_coach_elaborate`).
// Both register in `CoachState` (a new run stops every other), gather project and wiki
// context on the blocking pool, and are bounded by one time budget for the whole run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/coach/coach.h"
#include "ai/coach/complete.h"
#include "ai/coach/context.h"
#include "ai/providers/provider.h"
#include "kb/store.h"
#include "util/json.h"

namespace parlova {

class App;
class Db;
struct RagEngine;

// Everything a run uses besides its request.
struct CoachRunDeps {
  App* app = nullptr;
  CoachState* coach = nullptr;
  Db* db = nullptr;
  RagEngine* rag = nullptr;
  WikiNavigatorState* wiki = nullptr;
  CoachSpawn spawn;             // the blocking pool and the run's own tasks
  ProviderFactory providers;    // build_provider when empty
  CoachWikiHooks hooks;         // the companion tool's navigator and research tools
};

// One navigation of the companion wiki for a run, its progress on the app's events. Never
// throws: without a navigator (or its state), or when the navigator throws, the outcome is
// Failed with the reason.
WikiNavOutcome navigate_run_wiki(const CoachRunDeps& deps, const std::string& run_id,
                                 const std::filesystem::path& linked_folder, const std::string& signature,
                                 const std::string& question, SteadyTime deadline, const WakeReceiver& wake);

// The semantic supplement of a run's selected wiki context, as both kinds of run add it:
// announces "Expanding with local semantic search" (with the hits as sources when
// `announce_with_sources`), runs `semantic_wiki_supplement` on the blocking pool under the
// run's deadline and wake signal, adds what it found to `hits` and `context`, and sends one
// "Semantic search: ..." per step with the hits as sources. Gives the steps and the number of
// chunks it found, or the wait's error text ("cancelled", "timeout", ...), in which case
// `hits` and `context` are as they were.
struct SupplementOutcome {
  std::vector<WikiToolStep> steps;
  std::size_t chunks = 0;
};
std::variant<SupplementOutcome, std::string> add_semantic_supplement(
    const CoachRunDeps& deps, const std::string& run_id, const CoachRunHandle& handle, SteadyTime deadline,
    const std::vector<std::string>& queries, const std::vector<kb::RagDocument>& documents,
    const std::string& project_id, const std::filesystem::path& wiki_folder, bool announce_with_sources,
    std::vector<kb::RagSearchHit>& hits, std::string& context);

// "timeoutMs" raised to 5000 and lowered to 120000; 30000 when absent.
std::chrono::milliseconds coach_time_budget(std::optional<std::uint64_t> timeout_ms);
// The address for a log line: without user information, query or fragment.
std::string redact_url_for_log(const std::string& url);

struct CoachSuggestRequest {
  std::string run_id;
  ai::ProviderConfig provider;
  std::string system_doc;
  std::string transcript;
  std::optional<std::string> project_id;
  std::optional<std::string> response_mode;
  std::optional<std::uint64_t> timeout_ms;
};

// Runs one suggestion to its end. Returns nothing once the run is over whatever its outcome
// (told by the "done" event), or the registration error ("cancelled", "run_id is already
// active"), in which case no event was sent.
std::optional<std::string> run_coach_suggestion(const CoachSuggestRequest& request, CoachRunDeps& deps);

struct ElaborateRequest {
  ai::ProviderConfig provider;
  std::string system_doc;
  std::string transcript;
  std::optional<std::string> project_id;
  std::optional<std::string> user_focus;
  std::optional<std::uint64_t> timeout_ms;
  bool investigate = false;
  std::optional<std::string> run_id;
};
// Reads "input": an object, or an array of 8 in field order. Throws JsonReadError, also for
// a field the text named twice in the input or in its "providerCfg" (`repeats`: those under
// the input).
ElaborateRequest read_elaborate_request(const Json& value, const JsonRepeats& repeats = {});

struct CoachRagContext {
  std::optional<std::string> project_id, project_name, project_prompt;
  std::string query;
  std::string context;
  std::vector<kb::RagSearchHit> hits;
};

struct ElaborateResult {
  std::string answer;
  CoachRagContext rag;
  std::optional<std::vector<WikiToolStep>> tool_steps;
  // The project's documents could not be searched and no other source was read either, so
  // the answer stands on the meeting alone. Told beside the answer, never inside its text.
  bool search_unavailable = false;
};
Json to_json(const ElaborateResult& r);

// The whole command: budget, run id, registration, the run, clean-up.
std::variant<ElaborateResult, std::string> coach_elaborate(const ElaborateRequest& request, CoachRunDeps& deps);

struct WikiResearchOutcome {
  std::string evidence;
  std::optional<std::string> answer;
  std::vector<WikiToolStep> tool_steps;
  // The search tool could not embed its query: the project's documents cannot be searched.
  bool search_unavailable = false;
};

struct WikiResearchInputs {
  std::string run_id;
  ai::ProviderConfig provider;
  SteadyTime deadline;
  std::string project_id;
  std::string transcript;
  std::string system_doc;
  std::optional<std::string> user_focus;
  std::string initial_context;  // already cut to 20000 characters
  std::shared_ptr<std::atomic<bool>> cancelled;
  WakeReceiver wake;
  // The run already found the documents cannot be searched: the loop does not try again.
  bool search_unavailable = false;
};

// The research loop: at most five model turns, one tool call each, the evidence kept within
// 20000 characters. Extends `hits` in place.
std::variant<WikiResearchOutcome, std::string> run_wiki_research(const WikiResearchInputs& in, CoachRunDeps& deps,
                                                                 std::vector<kb::RagSearchHit>& hits);
// Appends hits unless their chunk is already there, then keeps the first 12.
void merge_evidence_capped(std::vector<kb::RagSearchHit>& list, const std::vector<kb::RagSearchHit>& more);

}  // namespace parlova

namespace parlova {
template <>
struct JsonReader<ElaborateRequest> {
  static ElaborateRequest read(const Json& v) { return read_elaborate_request(v); }
  static ElaborateRequest read(const Json& v, const JsonRepeats& repeats) { return read_elaborate_request(v, repeats); }
};
}  // namespace parlova
