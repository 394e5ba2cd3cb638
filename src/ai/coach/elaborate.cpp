// The elaborated answer: one worked-out answer returned whole, with the evidence behind it,
// and, when asked to investigate, the companion wiki's fast path or the research loop in
// which a model calls the read-only knowledge tools one JSON call per turn.

#include "ai/coach/events.h"
#include "ai/coach/prompts.h"
#include "ai/coach/retrieval.h"
#include "ai/coach/runs.h"
#include "ai/coach/text.h"
#include "storage/database.h"
#include "kb/search.h"
#include "kb/text.h"
#include "rag.h"
#include "util/uuid.h"

namespace parlova {

namespace {

using Clock = std::chrono::steady_clock;

// Reads an optional field: null gives nullopt, and a field the caller left out arrives as a
// default-constructed Json, so absent and null read alike. A value of the wrong type is not
// dropped; its error is rethrown with the field named, for example "... at `timeoutMs`".
template <class T>
std::optional<T> opt_field(const Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  try {
    return JsonReader<T>::read(v);
  } catch (const JsonReadError& e) {
    throw JsonReadError(std::string(e.what()) + " at `" + key + "`");
  }
}

std::variant<ElaborateResult, std::string> fail_with(std::string text) {
  return std::variant<ElaborateResult, std::string>(std::in_place_index<1>, std::move(text));
}

}  // namespace

// Gathers the fields into one table first, by name from an object or by position from an array, so
// the checks and conversions below are written once. Unknown names in an object are ignored, while
// an array is bound by its length.
ElaborateRequest read_elaborate_request(const Json& v, const JsonRepeats& repeats) {
  // A field named twice leaves which one was meant to the order of the keys: for the
  // configuration, which service hears the meeting.
  repeats.refuse();
  // The order matters twice: an index here is also the field's position in the array form, and the
  // first three are the required ones.
  static const char* kKeys[] = {"providerCfg", "systemDoc", "transcript", "projectId",
                                "userFocus",   "timeoutMs", "investigate", "runId"};
  Json fields[8];
  bool present[8] = {};
  if (v.is_object()) {
    for (int i = 0; i < 8; ++i) {
      if (auto it = v.find(kKeys[i]); it != v.end()) {
        fields[i] = *it;
        present[i] = true;
      }
    }
  } else if (v.is_array()) {
    if (v.size() < 3 || v.size() > 8) {
      throw JsonReadError("invalid length " + std::to_string(v.size()) + ", expected struct ElaborateRequest with 8 elements");
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      fields[i] = v[i];
      present[i] = true;
    }
  } else {
    throw_invalid_type(v, "struct ElaborateRequest");
  }
  // Only presence counts here, so an explicit null passes and is left to the field's own reader.
  // An array of accepted length has its first three fields and cannot fail this check.
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) throw JsonReadError(std::string("missing field `") + kKeys[i] + "`");
  }
  ElaborateRequest r;
  (v.is_array() ? repeats.element(0) : repeats.member(kKeys[0])).refuse();
  r.provider = ai::read_provider_config(fields[0]);
  r.system_doc = JsonReader<std::string>::read(fields[1]);
  r.transcript = JsonReader<std::string>::read(fields[2]);
  r.project_id = opt_field<std::string>(fields[3], "projectId");
  r.user_focus = opt_field<std::string>(fields[4], "userFocus");
  r.timeout_ms = opt_field<std::uint64_t>(fields[5], "timeoutMs");
  // Unlike the optional fields, a null here is not taken as absent but goes to the bool reader.
  // Leaving the field out keeps the struct's initial value.
  if (present[6]) r.investigate = JsonReader<bool>::read(fields[6]);
  r.run_id = opt_field<std::string>(fields[7], "runId");
  return r;
}

// Missing project values are written as null, but toolSteps is left out when there is no list, and
// searchUnavailable appears only when true. A list that exists but is empty is still written as
// [].
Json to_json(const ElaborateResult& r) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json rag = Json::object();
  rag["projectId"] = opt(r.rag.project_id);
  rag["projectName"] = opt(r.rag.project_name);
  rag["projectPrompt"] = opt(r.rag.project_prompt);
  rag["query"] = r.rag.query;
  rag["context"] = r.rag.context;
  Json hits = Json::array();
  for (const auto& h : r.rag.hits) hits.push_back(kb::to_json(h));
  rag["hits"] = std::move(hits);
  Json j = Json::object();
  j["answer"] = r.answer;
  j["rag"] = std::move(rag);
  if (r.tool_steps) {
    Json steps = Json::array();
    for (const auto& s : *r.tool_steps) steps.push_back(to_json(s));
    j["toolSteps"] = std::move(steps);
  }
  if (r.search_unavailable) j["searchUnavailable"] = true;
  return j;
}

// Entries of `more` go to the end only when their chunk_id is not in the list yet, which also
// drops repeats inside `more`. The cut to 12 falls on the tail: with 10 hits present and 5 new
// ones, the last 3 new ones are lost.
void merge_evidence_capped(std::vector<kb::RagSearchHit>& list, const std::vector<kb::RagSearchHit>& more) {
  for (const auto& h : more) {
    bool known = std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.chunk_id == h.chunk_id; });
    if (!known) list.push_back(h);
  }
  if (list.size() > 12) list.resize(12);
}

namespace {

// What the retrieval task hands back to the run. When the embedding fails, search_error is set and
// query_vector and hits stay empty, yet the project, folders and documents are still loaded for
// the wiki path.
struct ProjectFragments {
  std::optional<kb::RagProject> project;
  std::vector<kb::RagSearchHit> hits;
  std::vector<kb::RagLinkedFolder> linked_folders;
  std::string signature;
  std::vector<kb::RagDocument> documents;
  std::optional<std::vector<float>> query_vector;
  std::optional<std::string> search_error;  // why the query could not be embedded
};

// Embeds the query, loads the project snapshot, then ranks its chunks if there is a vector to rank
// by. The cancel flag is read again between the steps so that a cancelled run does not go on to
// the next. A failed snapshot ends the run; a failed embedding does not.
Fallible<ProjectFragments> find_project_fragments(const CancelFlag& cancelled, Db& db, RagEngine& engine,
                                                  const std::string& project_id, const std::string& query) {
  if (cancelled->load()) return Fallible<ProjectFragments>(std::in_place_index<1>, "cancelled");
  ProjectFragments out;
  try {
    out.query_vector = embed_query(engine, query);
  } catch (const std::exception& e) {
    // A run without a query vector goes on without project hits.
    out.search_error = e.what();
  }
  if (cancelled->load()) return Fallible<ProjectFragments>(std::in_place_index<1>, "cancelled");
  auto snap = load_coach_project_snapshot(db, engine, cancelled, project_id, out.query_vector.has_value());
  if (auto* err = std::get_if<1>(&snap)) return Fallible<ProjectFragments>(std::in_place_index<1>, *err);
  if (cancelled->load()) return Fallible<ProjectFragments>(std::in_place_index<1>, "cancelled");
  auto& s = std::get<0>(snap);
  out.project = s.project;
  out.linked_folders = std::move(s.linked_folders);
  out.signature = std::move(s.signature);
  out.documents = std::move(s.documents);
  if (out.query_vector && s.chunks) out.hits = s.chunks->rank(*out.query_vector, query, 12);
  return out;
}

// One run, built and used up inside coach_elaborate; it refers to the request and dependencies and
// must not outlive them.
class ElaborateRun {
 public:
  ElaborateRun(const ElaborateRequest& r, CoachRunDeps& d, std::string run_id, const CoachRunHandle& h,
               SteadyTime deadline)
      : req_(r), deps_(d), run_id_(std::move(run_id)), handle_(h), deadline_(deadline) {}

  // Gathers evidence in up to three stages, then gets the answer: the project's fragments, the
  // wiki fast path when an investigation was asked for, and the research loop when that path gave
  // no context. The later stages replace the context left by the one before, and the result
  // reports the context finally used.
  std::variant<ElaborateResult, std::string> run() {
    std::string query = kb::labelled_last_question_sentences(req_.transcript, req_.user_focus);
    bool has_project = req_.project_id && !req_.project_id->empty();
    ProjectFragments data;
    if (has_project) {
      progress("searching", "Looking for relevant project fragments");
      Db* db = deps_.db;
      RagEngine* rag = deps_.rag;
      // The flag, id and query are captured by value, so the task does not lean on this stack
      // frame. The database and the engine are captured as plain pointers and must outlive the
      // task.
      auto flag = handle_.cancelled;
      std::string project_id = *req_.project_id;
      auto found = await_retrieval_task<ProjectFragments>(
          deps_.spawn, [flag, db, rag, project_id, query] { return find_project_fragments(flag, *db, *rag, project_id, query); },
          deadline_, handle_.wake, handle_.cancelled);
      if (auto* err = std::get_if<1>(&found)) return fail_with(*err);
      data = std::move(std::get<0>(found));
      if (data.search_error) {
        log("warn", "rag search unavailable: " + *data.search_error);
        progress("searching", knowledge_search_unavailable_notice());
      }
    }
    bool search_unavailable = data.search_error.has_value();
    std::optional<std::string> prompt;
    if (data.project) prompt = data.project->prompt;
    std::vector<kb::RagSearchHit> hits = data.hits;
    // With neither hits nor a project prompt the context stays empty, and the system prompt then
    // gets no context section. A prompt alone is enough to build one.
    std::string context = hits.empty() && (!prompt || is_blank_text(*prompt))
                              ? std::string()
                              : kb::build_project_rag_context(hits, prompt, rag_prompt_language_spanish(),
                                                              !search_unavailable);
    std::optional<std::filesystem::path> wiki_folder;
    if (has_project) wiki_folder = choose_wiki_folder(data.linked_folders);
    std::optional<std::vector<WikiToolStep>> tool_steps;
    std::optional<std::string> research_answer;
    bool wiki_context = false;

    // The fast path needs a linked wiki folder. Cancellation and timeout end the run, but a failed
    // navigation is only logged: wiki_context stays false and the research loop below takes over.
    if (req_.investigate && has_project && wiki_folder) {
      progress("searching", "Searching the Morvane wiki");
      WikiNavOutcome nav =
          navigate_run_wiki(deps_, run_id_, *wiki_folder, data.signature, query, deadline_, handle_.wake);
      if (nav.kind == WikiNavOutcome::Kind::Cancelled) return fail_with("cancelled");
      if (nav.kind == WikiNavOutcome::Kind::TimedOut) return fail_with("timeout");
      if (nav.kind == WikiNavOutcome::Kind::Failed) {
        log("warn", "Morvane fast path unavailable: " + nav.error);
      } else {
        if (handle_.cancelled->load()) return fail_with("cancelled");
        auto matched = match_selected_wiki_documents(nav.result, data.documents, *req_.project_id, *wiki_folder);
        // Reranking replaces the project-wide hits with hits from the documents the navigation
        // chose. With no matched document or no query vector the earlier hits are kept.
        if (!matched.empty() && data.query_vector) {
          std::vector<std::string> ids;
          for (const auto& [key, id] : matched) ids.push_back(id);
          Db* db = deps_.db;
          std::string project_id = *req_.project_id;
          auto vector = *data.query_vector;
          auto reranked = await_retrieval_task<std::vector<kb::RagSearchHit>>(
              deps_.spawn,
              [db, project_id, ids, vector, query] { return rerank_selected_documents(*db, project_id, ids, vector, query); },
              deadline_, handle_.wake, handle_.cancelled);
          if (auto* err = std::get_if<1>(&reranked)) return fail_with(*err);
          hits = std::get<0>(std::move(reranked));
        }
        // Without a query vector nothing can be ranked: the pages read are the evidence.
        auto selected = data.query_vector
                            ? build_selected_wiki_context(nav.result, hits, data.documents, *req_.project_id, *wiki_folder)
                            : wiki_pages_context(nav.result);
        if (selected) {
          hits = selected->hits;
          context = format_project_rag_context(prompt.value_or(""), selected->context);
          tool_steps = selected->tool_steps;
          // Follow-up queries come from the navigation's trace, and are used only when this run
          // could embed its own query. Unlike a failed navigation, an error here ends the run. The
          // supplement's steps go after the navigation's, so the trail keeps the order of the
          // work.
          auto queries = data.query_vector ? supplementary_wiki_queries(nav.result.trace) : std::vector<std::string>{};
          if (!queries.empty()) {
            auto added = add_semantic_supplement(deps_, run_id_, handle_, deadline_, queries, data.documents,
                                                 *req_.project_id, *wiki_folder, true, hits, context);
            if (auto* err = std::get_if<std::string>(&added)) return fail_with(*err);
            auto& steps = std::get<SupplementOutcome>(added).steps;
            tool_steps->insert(tool_steps->end(), steps.begin(), steps.end());
          }
          // From here the research loop is skipped. The message and the log come after the
          // supplement so that they count the hits as they finally stand.
          wiki_context = true;
          progress("reading",
                   fill_text("Morvane wiki read in {} ms; {} documents, {} RAG fragments", nav.result.elapsed_ms,
                               selected->pages.size(), hits.size()),
                   hits);
          log("info", fill_text("Morvane wiki navigation elapsed={}ms pages={} chunks={}", nav.result.elapsed_ms,
                                  selected->pages.size(), hits.size()));
        }
      }
    }

    // Reached when an investigation has no wiki folder, its navigation failed or nothing was
    // selected. The loop starts from at most the first kCoachContextChars of the context, and the
    // evidence it returns replaces that context whole.
    if (req_.investigate && has_project && !wiki_context) {
      WikiResearchInputs in{run_id_,         req_.provider,   deadline_,          *req_.project_id,
                            req_.transcript, req_.system_doc, req_.user_focus,    first_chars(context, kCoachContextChars),
                            handle_.cancelled, handle_.wake,      search_unavailable};
      auto researched = run_wiki_research(in, deps_, hits);
      if (auto* err = std::get_if<1>(&researched)) return fail_with(*err);
      auto& outcome = std::get<0>(researched);
      context = std::move(outcome.evidence);
      tool_steps = std::move(outcome.tool_steps);
      research_answer = std::move(outcome.answer);
      search_unavailable = search_unavailable || outcome.search_unavailable;
    } else {
      progress("generating", "Preparing the answer from the initial search", hits);
    }

    std::string system = build_elaborate_system_prompt(req_.system_doc, context);
    std::string user = build_elaborate_user_prompt(req_.transcript, req_.user_focus);
    // These checks cover a ready research answer too: one that arrives after the deadline is
    // returned as a timeout.
    if (handle_.cancelled->load()) return fail_with("cancelled");
    if (Clock::now() >= deadline_) return fail_with("timeout");
    ElaborateResult result;
    if (research_answer) {
      // An empty answer from the research is no answer to show.
      if (is_blank_text(*research_answer)) return fail_with("empty response");
      result.answer = *research_answer;
    } else {
      // The model gets only what is left of the shared budget: with 30 seconds granted and 12
      // spent on retrieval and wiki, 18 remain. On failure c.text holds the error instead of the
      // answer.
      auto c = complete_coach(req_.provider, {system, user, 1200, 0.25f}, time_left(deadline_), handle_.wake,
                              deps_.spawn, deps_.providers);
      if (!c.ok) return fail_with(c.text);
      result.answer = std::move(c.text);
    }
    // Said only when nothing at all could be consulted: pages of the wiki read or documents
    // opened by the research are sources, whatever the search could not do.
    result.search_unavailable = search_unavailable && hits.empty();
    if (data.project) {
      result.rag.project_id = data.project->id;
      result.rag.project_name = data.project->name;
      result.rag.project_prompt = data.project->prompt;
    }
    result.rag.query = query;
    result.rag.context = context;
    result.rag.hits = hits;
    result.tool_steps = std::move(tool_steps);
    return result;
  }

 private:
  void log(const std::string& level, const std::string& message) { emit_coach_log(*deps_.app, level, run_id_, message); }
  void progress(const std::string& phase, const std::string& message,
                const std::optional<std::vector<kb::RagSearchHit>>& sources = std::nullopt) {
    emit_coach_progress(*deps_.app, run_id_, phase, message, sources);
  }

  const ElaborateRequest& req_;
  CoachRunDeps& deps_;
  std::string run_id_;
  CoachRunHandle handle_;
  SteadyTime deadline_;
};

}  // namespace

// Wraps one run in its registration. A refused registration returns at once with nothing to clear;
// after that, an answer, an error and a caught exception all lead to the same release at the end,
// which is why exceptions are turned into error texts here.
std::variant<ElaborateResult, std::string> coach_elaborate(const ElaborateRequest& request, CoachRunDeps& deps) {
  auto budget = coach_time_budget(request.timeout_ms);
  std::string run_id = request.run_id && !is_blank_text(*request.run_id) ? *request.run_id : new_uuid_v4();
  auto begun = deps.coach->begin_coach_run(run_id);
  if (auto* err = std::get_if<std::string>(&begun)) return fail_with(*err);
  auto handle = std::get<CoachRunHandle>(std::move(begun));
  // One absolute point in time, fixed after registration, so the stages share a single budget
  // instead of each starting its own.
  auto deadline = Clock::now() + budget;
  std::variant<ElaborateResult, std::string> out = fail_with("internal error");
  try {
    out = ElaborateRun(request, deps, run_id, handle, deadline).run();
  } catch (const std::exception& e) {
    out = fail_with(e.what());
  }
  // The generation handed out at registration goes along with the id, because the id may be the
  // caller's own choice and could be used again for another run.
  deps.coach->clear_run_if_current(run_id, handle.generation);
  return out;
}

}  // namespace parlova
