// The wiki research loop of an elaborated answer: a model shown the meeting and the evidence
// so far calls the read-only knowledge tools one JSON call per turn, at most five turns,
// then answers itself or leaves the enlarged evidence to the run. The evidence never grows
// past 20000 characters; every model call gets only the time left until the run's deadline.
#include <set>

#include "ai/coach/events.h"
#include "ai/coach/prompts.h"
#include "ai/coach/retrieval.h"
#include "ai/coach/runs.h"
#include "ai/coach/text.h"
#include "storage/database.h"
#include "kb/search.h"
#include "rag.h"

namespace parlova {

namespace {

constexpr std::size_t kMaxTurns = 5;
// The loop stops as soon as the evidence holds this many characters, and additions made inside the
// loop pass through append, which is given this limit.
constexpr std::size_t kEvidenceChars = 20000;

// The members point at string literals, so a Texts can be copied freely and owns nothing.
struct Texts {
  const char* turn;
  const char* running;
  const char* evidence;
  const char* closing;
  const char* repeated;
  const char* research_answer;
};

Texts texts() {
  if (prompts_in_english()) {
    return {"Researching the wiki", "Running tool", "Accumulated evidence",
            "Return another JSON call or the final answer.",
            "\nThe last call was repeated; answer with the evidence gathered.", "Research answer"};
  }
  return {"Investigando la wiki", "Ejecutando herramienta", "Evidencia acumulada",
          "Devuelve otra llamada JSON o la respuesta final.",
          "\nLa última llamada se repitió; responde con la evidencia reunida.", "Respuesta de investigación"};
}

// The answer of a reply that is an {"answer": "..."} object, possibly in a ```json fence.
std::optional<std::string> final_answer(const std::string& reply) {
  std::string t = trim_text(reply);
  // The outer trim comes first so that the fence tests see the real ends of the reply. For
  // "```json", a line feed, {"answer":"x"}, a line feed and "```", the 7 opening characters go,
  // then the 3 closing ones, and the second trim leaves only the object.
  if (t.starts_with("```json")) t.erase(0, 7);
  if (t.ends_with("```")) t.erase(t.size() - 3);
  t = trim_text(t);
  try {
    auto j = parse_json(t);
    if (j.is_object()) {
      // An answer that is not a string does not count: {"answer": 5} gives nullopt, and the caller
      // then handles the reply as JSON that is neither a call nor an answer.
      auto it = j.find("answer");
      if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Tests the first non-blank character only, so JSON that is cut short or malformed still counts. A
// blank reply gives false.
bool looks_like_json(const std::string& reply) {
  for (char c : reply) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

// Index 0 of the result is an outcome, index 1 an error text. An outcome without an answer means
// the caller still has to write one from the evidence. The hits vector belongs to the caller and
// is extended in place, so hits added before a failure stay in it.
std::variant<WikiResearchOutcome, std::string> run_wiki_research(const WikiResearchInputs& in, CoachRunDeps& deps,
                                                                 std::vector<kb::RagSearchHit>& hits) {
  using Result = std::variant<WikiResearchOutcome, std::string>;
  auto fail_with = [](std::string e) { return Result(std::in_place_index<1>, std::move(e)); };
  auto progress = [&](const std::string& phase, const std::string& message) {
    emit_coach_progress(*deps.app, in.run_id, phase, message, hits);
  };

  WikiResearchOutcome out;
  out.search_unavailable = in.search_unavailable;
  out.evidence = in.initial_context;
  auto append = [&](const std::string& piece) { append_within(out.evidence, piece, kEvidenceChars); };
  // Built once, so it carries only the initial evidence. What the tools add later reaches the
  // model through the user prompt, which is rebuilt on each turn.
  const std::string system = build_elaborate_system_prompt(in.system_doc, out.evidence) + wiki_research_appendix();
  const std::string base_user = build_elaborate_user_prompt(in.transcript, in.user_focus);
  std::set<std::string> seen;
  // Moves the outcome away, so a call to this must be the last thing done with it; each caller
  // returns its result at once.
  auto finish = [&](const std::string& message) {
    emit_coach_progress(*deps.app, in.run_id, "generating", message, hits);
    return Result(std::in_place_index<0>, std::move(out));
  };

  for (std::size_t turn = 0; turn < kMaxTurns; ++turn) {
    Texts t = texts();
    progress("reading", fill_text("{} ({}/{})", t.turn, out.tool_steps.size() + 1, 6));
    // Earlier replies of the model are not sent back. The evidence text is its only memory of the
    // calls already made, so every result has to be appended before the next turn.
    std::string user = fill_text("{}\n\n{}:\n{}\n\n{}", base_user, t.evidence, out.evidence, t.closing);
    auto reply = complete_coach(in.provider, {system, user, 1000, 0.2f}, time_left(in.deadline), in.wake, deps.spawn,
                                deps.providers);
    if (!reply.ok) return fail_with(reply.text);

    std::optional<WikiToolCall> call;
    // Without this hook no reply can become a call, and the first successful reply ends the loop.
    if (deps.hooks.parse_tool_call) {
      try {
        call = deps.hooks.parse_tool_call(reply.text);
      } catch (const WikiToolError&) {
        // Not a call: the reply is read as an answer below.
      }
    }
    // The order matters. An answer object is unwrapped first; other text that opens with a brace
    // is kept as evidence and ends the loop without an answer, so raw JSON is not shown as one;
    // what remains is taken whole as the answer.
    if (!call) {
      if (auto answer = final_answer(reply.text)) {
        out.answer = std::move(*answer);
        return finish("Answer ready with wiki evidence");
      }
      if (looks_like_json(reply.text)) {
        append(fill_text("\n{}: {}", t.research_answer, reply.text));
        break;
      }
      out.answer = reply.text;
      return finish("Answer ready with wiki evidence");
    }

    std::string canonical = deps.hooks.serialize_tool_call ? deps.hooks.serialize_tool_call(*call) : std::string();
    // A call made before is not run again. The loop ends here with a note in the evidence, which
    // the later answer can draw on.
    if (!seen.insert(canonical).second) {
      append(t.repeated);
      break;
    }
    std::string tool(wiki_tool_name(call->tool));
    progress(call->tool == WikiToolCall::Tool::ReadDocument ? "reading" : "searching",
             fill_text("{} {}", t.running, tool));

    WikiToolResult result;
    // Once this is set, neither the index search nor the tool query below runs, and its text is
    // used as the result.
    std::optional<std::string> result_text;
    Db* db = deps.db;
    RagEngine* rag = deps.rag;
    auto flag = in.cancelled;
    std::vector<float> query_vector;
    // Once the search model failed, every search of this run is told so at once: trying it
    // again would try the download again.
    if (call->tool == WikiToolCall::Tool::SearchWiki && out.search_unavailable) {
      result_text = knowledge_search_unavailable_result();
    } else if (call->tool == WikiToolCall::Tool::SearchWiki) {
      std::string query = call->query;
      // A query that cannot be embedded (the search model missing) is no end of the research:
      // the model is told that searching is out and reads documents instead.
      struct Embedded {
        std::vector<float> vector;
        std::optional<std::string> failure;
      };
      auto embedding = await_retrieval_task<Embedded>(
          deps.spawn,
          [flag, rag, query]() -> Fallible<Embedded> {
            if (flag->load()) return Fallible<Embedded>(std::in_place_index<1>, "cancelled");
            Embedded e;
            try {
              e.vector = embed_query(*rag, query);
            } catch (const std::exception& x) {
              e.failure = x.what();
            }
            // The embedding is not given the flag, so a cancellation during it is noticed only
            // here.
            if (flag->load()) return Fallible<Embedded>(std::in_place_index<1>, "cancelled");
            return e;
          },
          in.deadline, in.wake, in.cancelled);
      if (auto* err = std::get_if<1>(&embedding)) return fail_with(*err);
      auto& embedded = std::get<0>(embedding);
      query_vector = std::move(embedded.vector);
      if (embedded.failure) {
        if (!out.search_unavailable) emit_coach_log(*deps.app, "warn", in.run_id, "research search unavailable: " + *embedded.failure);
        out.search_unavailable = true;
        result_text = knowledge_search_unavailable_result();
      }
    }
    if (call->tool == WikiToolCall::Tool::SearchWiki && !result_text) {
      std::string query = call->query;
      std::string project_id = in.project_id;
      auto index = await_retrieval_task<std::shared_ptr<const kb::ChunkIndex>>(
          deps.spawn,
          [flag, rag, db, project_id]() -> Fallible<std::shared_ptr<const kb::ChunkIndex>> {
            if (flag->load()) return Fallible<std::shared_ptr<const kb::ChunkIndex>>(std::in_place_index<1>, "cancelled");
            return rag->search_cache.index_for(*db, project_id);
          },
          in.deadline, in.wake, in.cancelled);
      if (auto* err = std::get_if<1>(&index)) return fail_with(*err);
      if (in.cancelled->load()) return fail_with("cancelled");
      // The index is const and shared, so ranking can run here, outside the task, with the vector
      // from the step above.
      auto ranked = std::get<0>(index)->rank(query_vector, query, 6);
      // Must come before the move below, which empties the ranked list.
      merge_evidence_capped(hits, ranked);
      result = std::move(ranked);
    } else if (!result_text) {
      if (!deps.hooks.research_tool_query) return fail_with("research tools unavailable");
      auto query_fn = deps.hooks.research_tool_query;
      std::string project_id = in.project_id;
      auto c = *call;
      auto ran = await_retrieval_task<WikiToolResult>(
          deps.spawn,
          [flag, db, project_id, c, query_fn]() -> Fallible<WikiToolResult> {
            if (flag->load()) return Fallible<WikiToolResult>(std::in_place_index<1>, "cancelled");
            return db->with([&](sqlite3* conn) -> Fallible<WikiToolResult> {
              // Tested again because the run may have been cancelled between the start of the task
              // and this callback.
              if (flag->load()) return Fallible<WikiToolResult>(std::in_place_index<1>, "cancelled");
              try {
                return Fallible<WikiToolResult>(std::in_place_index<0>, query_fn(conn, project_id, c));
              } catch (const std::exception& e) {
                return Fallible<WikiToolResult>(std::in_place_index<1>, e.what());
              }
            });
          },
          in.deadline, in.wake, in.cancelled);
      if (auto* err = std::get_if<1>(&ran)) return fail_with(*err);
      result = std::get<0>(std::move(ran));
      if (auto* chunks = std::get_if<std::vector<WikiDocumentChunk>>(&result)) {
        for (const auto& ch : *chunks) {
          // Because hits grows inside this loop, the test also catches a chunk that occurs twice
          // in the same result.
          bool known = std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.chunk_id == ch.chunk_id; });
          if (known) continue;
          kb::RagSearchHit h;
          h.chunk_id = ch.chunk_id;
          h.document_name = ch.document_name;
          h.document_id = ch.document_id;
          h.chunk_index = ch.chunk_index;
          h.source_path = ch.source_path;
          h.text = ch.text;
          // The chunk was read, not ranked, so it has no score of its own.
          h.score = 0.0f;
          hits.push_back(std::move(h));
        }
      }
    }
    if (!result_text) {
      result_text = deps.hooks.tool_result_json ? deps.hooks.tool_result_json(result, 8000) : std::string("[]");
    }
    append(fill_text("\n\nResultado {}: {}", tool, *result_text));
    // The step keeps a 500-character extract for the record; the evidence above is offered the
    // whole result.
    out.tool_steps.push_back({tool, canonical, first_chars(*result_text, 500)});
    // Full means exactly at the limit or beyond: 19999 characters allow another turn, 20000 do
    // not.
    if (char_count(out.evidence) > kEvidenceChars - 1) break;
  }
  // Reached after the last turn, a repeated call, unreadable JSON or full evidence, with the
  // answer still unset.
  return finish("Writing the answer from the sources consulted");
}

}  // namespace parlova
