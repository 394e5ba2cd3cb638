// The suggestion run: registration, the context stage (project fragments, the companion
// wiki, reranking and the semantic supplement), then the model's answer streamed piece by
// piece. Whatever happens after "start", exactly one "done" ends the run's events.

#include "ai/coach/events.h"
#include "ai/coach/prompts.h"
#include "ai/coach/retrieval.h"
#include "ai/coach/runs.h"
#include "ai/coach/text.h"
#include "kb/text.h"

namespace parlova {

// The clamp runs on the unsigned value before the conversion, so a huge request cannot turn into a
// negative duration. An explicit 0 is not the same as an absent value: 0 gives 5000 ms, absence
// gives 30000 ms.
std::chrono::milliseconds coach_time_budget(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 5000, 120000));
}

std::string redact_url_for_log(const std::string& url) {
  std::string out = url;
  if (auto cut = out.find_first_of("?#"); cut != std::string::npos) out.erase(cut);
  auto scheme = out.find("://");
  std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  auto path = out.find('/', host_start);
  auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Carries one run through registration, context gathering and streaming, on the thread that calls
// run(). It holds references to the request and the dependencies, so both must outlive the object.
// Work handed to the pool takes copies instead, because a wait may give up while its task is still
// going.
class SuggestionRun {
 public:
  SuggestionRun(const CoachSuggestRequest& r, CoachRunDeps& d) : req_(r), deps_(d) {}

  std::optional<std::string> run() {
    bool elaborated = req_.response_mode && *req_.response_mode == "elaborated";
    auto budget = coach_time_budget(req_.timeout_ms);
    const auto& p = req_.provider;
    log("info", fill_text("suggest provider={} model={} url={} has_key={} doc_chars={} tx_chars={} timeout={}ms",
                            ai::provider_kind_diagnostic(p.kind), p.model.value_or("<default>"),
                            p.url ? redact_url_for_log(*p.url) : std::string("<default>"),
                            p.api_key && !p.api_key->empty() ? "true" : "false", req_.system_doc.size(),
                            req_.transcript.size(), budget.count()));
    // Nothing is emitted to the page as a delta before this succeeds. On a refusal the handle
    // stays unset and the error text goes straight back to the caller.
    auto begun = deps_.coach->begin_coach_run(req_.run_id);
    if (auto* err = std::get_if<std::string>(&begun)) return *err;
    handle_ = std::get<CoachRunHandle>(std::move(begun));
    // The clock starts after registration and is never restarted, so the stages share one budget:
    // with 30000 ms, a context stage of 12000 ms leaves 18000 ms for the model's answer.
    deadline_ = Clock::now() + budget;
    emit_coach_delta(*deps_.app, coach_start_event(req_.run_id, coach_now_ms()));
    log("debug", "emitted Start");
    try {
      body(elaborated);
    } catch (const std::exception& e) {
      // Whatever failed, the page still gets its one "done".
      if (!done_sent_) {
        log("error", std::string("run failed: ") + e.what());
        emit_coach_delta(*deps_.app, coach_error_event(req_.run_id, e.what()));
        done(CoachDoneReason::Error);
      }
    }
    deps_.coach->clear_run_if_current(req_.run_id, handle_.generation);
    return std::nullopt;
  }

 private:
  void log(const std::string& level, const std::string& message) {
    emit_coach_log(*deps_.app, level, req_.run_id, message);
  }
  void progress(const std::string& phase, const std::string& message,
                const std::optional<std::vector<kb::RagSearchHit>>& sources = std::nullopt) {
    emit_coach_progress(*deps_.app, req_.run_id, phase, message, sources);
  }
  // The flag is set before the event is sent. If sending throws, the handler in run() sees the
  // flag and does not send an error and a second "done".
  void done(CoachDoneReason reason) {
    if (done_sent_) return;
    done_sent_ = true;
    emit_coach_delta(*deps_.app, coach_done_event(req_.run_id, reason));
    deps_.coach->clear_run_if_current(req_.run_id, handle_.generation);
  }
  // await_retrieval_task raises this flag on a timeout as well as on a cancellation, so a set flag
  // alone does not tell which of the two happened.
  bool cancelled() const { return handle_.cancelled->load(); }

  void body(bool elaborated) {
    std::string context;
    bool has_project = req_.project_id && !req_.project_id->empty();
    if (!has_project) {
      progress("generating", prompts_in_english() ? "Preparing suggestions" : "Preparando sugerencias");
    } else if (!context_stage(context)) {
      return;  // the stage has sent "done"
    }
    // Catches a stop that fell between two waits, or one that came without any context stage,
    // before a provider is built.
    if (cancelled()) return done(CoachDoneReason::Cancelled);
    if (Clock::now() >= deadline_) return done(CoachDoneReason::Timeout);

    auto factory = deps_.providers ? deps_.providers : default_provider_factory();
    auto provider = factory(req_.provider);
    // The context may be empty here: the run has no project, or the fragment search failed for a
    // reason other than a stop.
    ai::ChatRequest chat{build_coach_system_prompt(req_.system_doc, context, elaborated),
                         build_coach_user_prompt(req_.transcript, elaborated), 300, 0.35f};
    auto [sender, receiver] = ai::make_chat_channel(32);
    auto finished = std::make_shared<TaskSlot<bool>>();
    App* app = deps_.app;
    CoachState* coach = deps_.coach;
    auto spawn = deps_.spawn;
    // The task captures values and never `this`, because the wait for it below is bounded and it
    // could outlast this object. The app and the coach state are captured as plain pointers, so
    // they must outlive the task.
    coach_spawn(spawn, [app, coach, spawn, run_id = req_.run_id, deadline = deadline_, provider, chat,
                        sender = std::move(sender), wake = handle_.wake, generation = handle_.generation,
                        finished]() mutable {
      stream_provider_with_timeout(*app, run_id, deadline, provider, chat, std::move(sender), wake, *coach, generation,
                                   spawn);
      // Set after the streaming function has returned, so whoever waits on the slot also knows
      // that the task's own clearing of the registration is behind it.
      finished->set(true);
    });

    std::uint32_t count = 0;
    // This loop checks no clock and no flag of its own. The deadline and the wake signal went to
    // the provider task, and their effect arrives here as an event whose text is "timeout" or
    // "cancelled".
    for (;;) {
      auto event = receiver.recv();
      if (!event) {
        // Only a provider task that ended abnormally closes the channel without an end.
        log("error", "stream ended without completion");
        emit_coach_delta(*deps_.app, coach_error_event(req_.run_id, "provider stream ended unexpectedly"));
        done(CoachDoneReason::Error);
        break;
      }
      if (event->kind == ai::ChatEvent::Kind::Delta) {
        if (count == 0) log("info", fill_text("first delta ({} chars)", event->text.size()));
        ++count;
        emit_coach_delta(*deps_.app, coach_delta_event(req_.run_id, event->text));
        continue;
      }
      if (event->kind == ai::ChatEvent::Kind::Done) {
        log("info", fill_text("done, {} deltas total", count));
        done(CoachDoneReason::Complete);
        break;
      }
      // Any kind other than Delta and Done ends the run, with the event's text as the reason.
      const std::string& e = event->text;
      log("error", "stream error: " + e);
      // The two stop words become only a "done" reason. Other texts are sent to the page as an
      // error event first, then "done".
      if (e == "cancelled") {
        done(CoachDoneReason::Cancelled);
      } else if (e == "timeout") {
        done(CoachDoneReason::Timeout);
      } else {
        emit_coach_delta(*deps_.app, coach_error_event(req_.run_id, e));
        done(CoachDoneReason::Error);
      }
      break;
    }
    // Nothing is read after this point, so the receiver is closed before waiting for the task that
    // holds the sending side.
    receiver.close();
    // The provider task ends by the deadline at the latest (its own limit).
    finished->wait(deadline_ + std::chrono::seconds(5), nullptr);
    log("debug", "run cleanup complete");
  }

  // Gathers project and wiki context; false when it ended the run (with "done").
  bool context_stage(std::string& context) {
    // Dereferenced without a check: body() enters this stage only with a project id that is
    // present and not empty.
    const std::string& project_id = *req_.project_id;
    // One query serves the whole stage: the fragment search, the question put to the wiki and the
    // reranking.
    std::string query = kb::last_question_sentences(req_.transcript);
    progress("searching", "Looking for context for the suggestions");
    Db* db = deps_.db;
    RagEngine* rag = deps_.rag;
    auto cancelled_flag = handle_.cancelled;
    // The lambda copies the query, the project id and the shared flag, since the task may still be
    // running after the wait gives up. The database and the engine are reached through pointers
    // and must stay alive that long.
    auto fragments = await_retrieval_task<SuggestionFragments>(
        deps_.spawn,
        [cancelled_flag, rag, query, db, project_id] {
          return find_suggestion_fragments(cancelled_flag, *rag, query, *db, project_id);
        },
        deadline_, handle_.wake, handle_.cancelled);
    std::vector<kb::RagSearchHit> hits;
    if (auto* err = std::get_if<1>(&fragments)) {
      // The comma operator sends "done" and then yields false, which tells body() to stop without
      // sending anything more.
      if (*err == "timeout") return done(CoachDoneReason::Timeout), false;
      if (*err == "cancelled") return done(CoachDoneReason::Cancelled), false;
      // Other failures are not fatal: the context stays empty and the suggestion is made from the
      // transcript.
      log("warn", fill_text("rag skipped for project={} error={}", project_id, *err));
      return true;
    }
    auto& found = std::get<0>(fragments);
    // Copied rather than moved, because the wiki stage still reads `found` for its snapshot, query
    // vector and search error.
    hits = found.hits;
    context = found.context;
    const auto& snap = found.snapshot;
    if (found.search_error) {
      // Said once; the companion wiki, which needs no search model, is still read below.
      log("warn", fill_text("rag search unavailable for project={} error={}", project_id, *found.search_error));
      progress("searching", knowledge_search_unavailable_notice());
    }

    if (auto wiki_folder = choose_wiki_folder(snap.linked_folders)) {
      if (!wiki_stage(*wiki_folder, found, query, hits, context)) return false;
    }
    progress("generating", prompts_in_english() ? "Preparing suggestions with sources"
                                                : "Preparando sugerencias con fuentes",
             hits);
    log("info", fill_text("rag project={} hits={} query_chars={}", project_id, hits.size(), query.size()));
    return true;
  }

  // The wiki part of the context stage; false when it ended the run.
  bool wiki_stage(const std::filesystem::path& wiki_folder, const SuggestionFragments& found, const std::string& query,
                  std::vector<kb::RagSearchHit>& hits, std::string& context) {
    const std::string& project_id = *req_.project_id;
    const auto& snap = found.snapshot;
    progress("searching", "Searching the Morvane wiki for the suggestion");
    WikiNavOutcome nav =
        navigate_run_wiki(deps_, req_.run_id, wiki_folder, snap.signature, query, deadline_, handle_.wake);
    // Only a stop ends the run here. A failed navigation keeps the project fragments as the
    // context.
    switch (nav.kind) {
      case WikiNavOutcome::Kind::Cancelled: return done(CoachDoneReason::Cancelled), false;
      case WikiNavOutcome::Kind::TimedOut: return done(CoachDoneReason::Timeout), false;
      case WikiNavOutcome::Kind::Failed:
        log("warn", "suggest Morvane unavailable: " + nav.error);
        return true;
      case WikiNavOutcome::Kind::Navigated: break;
    }
    // Without a query vector nothing can be ranked: the pages read are the evidence.
    bool searchable = !found.search_error;
    auto matched = searchable ? match_selected_wiki_documents(nav.result, snap.documents, project_id, wiki_folder)
                              : std::map<std::string, std::string>{};
    if (!matched.empty()) {
      std::vector<std::string> ids;
      // Only the mapped document ids matter for reranking; the keys are dropped.
      for (const auto& [key, id] : matched) ids.push_back(id);
      Db* db = deps_.db;
      auto vector = found.query_vector;
      auto reranked = await_retrieval_task<std::vector<kb::RagSearchHit>>(
          deps_.spawn, [db, project_id, ids, vector, query] { return rerank_selected_documents(*db, project_id, ids, vector, query); },
          deadline_, handle_.wake, handle_.cancelled);
      if (auto* err = std::get_if<1>(&reranked)) {
        // An error that is not a stop leaves `hits` as the project search made them, and the stage
        // continues with those.
        if (auto stop = stop_reason(*err)) return done(*stop), false;
        log("warn", "suggest Morvane rerank skipped: " + *err);
      } else {
        // Replaces the project-wide hits instead of adding to them, so what follows ranks only the
        // documents the navigation selected.
        hits = std::get<0>(std::move(reranked));
      }
    }
    auto selected = searchable ? build_selected_wiki_context(nav.result, hits, snap.documents, project_id, wiki_folder)
                               : wiki_pages_context(nav.result);
    if (!selected) return true;
    // The selection replaces both hits and context, which is why the project's prompt is put
    // around the new context again. This must come before the supplement, which extends these two
    // and skips documents already in `hits`.
    hits = selected->hits;
    context = format_project_rag_context(snap.project.prompt, selected->context);
    // The supplement embeds its queries, so none are made when the search model has already
    // failed.
    auto queries = searchable ? supplementary_wiki_queries(nav.result.trace) : std::vector<std::string>{};
    if (!queries.empty()) {
      auto added = add_semantic_supplement(deps_, req_.run_id, handle_, deadline_, queries, snap.documents, project_id,
                                           wiki_folder, false, hits, context);
      if (auto* err = std::get_if<std::string>(&added)) {
        if (auto stop = stop_reason(*err)) return done(*stop), false;
        log("warn", "suggest semantic supplement skipped: " + *err);
      } else {
        auto& s = std::get<SupplementOutcome>(added);
        log("info", fill_text("suggest semantic supplement: {} chunks from {} queries", s.chunks, s.steps.size()));
      }
    }
    log("info", fill_text("suggest Morvane elapsed={}ms pages={} chunks={}", nav.result.elapsed_ms,
                            selected->pages.size(), hits.size()));
    return true;
  }

  // How a failed wait ends the run, if it does: the text first, then the flag, then the clock.
  std::optional<CoachDoneReason> stop_reason(const std::string& err) const {
    if (err == "timeout") return CoachDoneReason::Timeout;
    if (err == "cancelled" || cancelled()) return CoachDoneReason::Cancelled;
    if (Clock::now() >= deadline_) return CoachDoneReason::Timeout;
    return std::nullopt;
  }

  // Static, with everything passed in, because it runs inside the spawned task and must not touch
  // the run object.
  static void stream_provider_with_timeout(App& app, const std::string& run_id, SteadyTime deadline,
                                           std::shared_ptr<const ai::ChatProvider> provider, ai::ChatRequest chat,
                                           ai::ChatSender sender, WakeReceiver wake, CoachState& coach,
                                           std::uint64_t generation, const CoachSpawn& spawn) {
    emit_coach_log(app, "debug", run_id, "provider.stream_chat start");
    // Copied before `sender` is moved away, so a second usable sender can be passed by pointer.
    // Like the logging lambda, it is a local and is valid only until this function returns.
    ai::ChatSender last = sender;
    // An empty result means success. "cancelled" has no branch of its own and is logged as a
    // provider error with its text.
    auto log_end = [&](const std::optional<std::string>& result) {
      if (!result) {
        emit_coach_log(app, "debug", run_id, "provider finished ok");
      } else if (*result == "timeout") {
        emit_coach_log(app, "error", run_id, "provider timeout");
      } else {
        emit_coach_log(app, "error", run_id, "provider returned Err: " + *result);
      }
    };
    stream_chat_until(provider, std::move(chat), std::move(sender), wake, deadline, spawn, &last, log_end);
    coach.clear_run_if_current(run_id, generation);
  }

  const CoachSuggestRequest& req_;
  CoachRunDeps& deps_;
  CoachRunHandle handle_;
  // On the steady clock, so a change of the system time does not move it.
  SteadyTime deadline_;
  bool done_sent_ = false;
};

}  // namespace

// Blocks the caller until the run is over. The temporary lives through the whole call, so its
// references to the arguments stay valid.
std::optional<std::string> run_coach_suggestion(const CoachSuggestRequest& request, CoachRunDeps& deps) {
  return SuggestionRun(request, deps).run();
}

}  // namespace parlova
