/*
 * Translates between the coach's own shapes for wiki work and the types of the navigator and the
 * research tools, then installs the translating functions as the coach's hooks. Requests and tool
 * calls are converted on the way in, outcomes and tool results on the way out. A tool result makes
 * a round trip: it reaches the coach in the coach's shape and is turned back when its JSON text is
 * wanted. Nothing is kept here between calls.
 */
#include "ai/coach_wiki.h"

#include "ai/coach_context.h"
#include "ai/wiki_navigator.h"
#include "ai/wiki_research_tools.h"
#include "app.h"

namespace parlova {
namespace {

CoachWikiOutcome navigate(const CoachWikiNavRequest& r) {
  CoachWikiOutcome out;
  // The outcome starts as Failed, so filling in the error is enough here. A missing app or wake
  // receiver, by contrast, only passes a null pointer on.
  if (!r.state) {
    out.error = "the wiki navigator is not available";
    return out;
  }
  WikiNavRequest request;
  request.run_id = r.run_id;
  request.events = r.app ? &r.app->events() : nullptr;
  request.linked_folder = r.linked_folder;
  request.signature = r.signature;
  request.question = r.question;
  WikiNavOutcome nav =
      navigate_wiki_until_cancelled(*r.state, request, r.deadline, r.wake ? r.wake->flag() : nullptr);
  switch (nav.kind) {
    case WikiNavOutcome::Kind::Navigated: out.kind = CoachWikiOutcome::Kind::Navigated; break;
    case WikiNavOutcome::Kind::Failed: out.kind = CoachWikiOutcome::Kind::Failed; break;
    case WikiNavOutcome::Kind::TimedOut: out.kind = CoachWikiOutcome::Kind::TimedOut; break;
    case WikiNavOutcome::Kind::Cancelled: out.kind = CoachWikiOutcome::Kind::Cancelled; break;
  }
  // Error, pages and trace are carried over whatever the kind, so the caller must look at the kind
  // first. The strings can be moved because the outcome is local.
  out.error = std::move(nav.error);
  out.result.elapsed_ms = nav.result.elapsed_ms;
  for (auto& p : nav.result.pages) {
    out.result.pages.push_back({std::move(p.path), std::move(p.title), std::move(p.domain), std::move(p.section),
                                std::move(p.snippet), std::move(p.content), p.truncated});
  }
  for (auto& s : nav.result.trace) {
    out.result.trace.push_back({std::move(s.tool), std::move(s.input), s.result_count, s.elapsed_ms});
  }
  return out;
}

WikiToolCall::Tool to_wiki(CoachToolCall::Tool t) {
  switch (t) {
    case CoachToolCall::Tool::ListDocuments: return WikiToolCall::Tool::ListDocuments;
    case CoachToolCall::Tool::SearchWiki: return WikiToolCall::Tool::SearchWiki;
    case CoachToolCall::Tool::ReadDocument: break;
  }
  return WikiToolCall::Tool::ReadDocument;
}

CoachToolCall::Tool to_coach(WikiToolCall::Tool t) {
  switch (t) {
    case WikiToolCall::Tool::ListDocuments: return CoachToolCall::Tool::ListDocuments;
    case WikiToolCall::Tool::SearchWiki: return CoachToolCall::Tool::SearchWiki;
    case WikiToolCall::Tool::ReadDocument: break;
  }
  return CoachToolCall::Tool::ReadDocument;
}

// The values are matched by position. The query and the document id are both strings, so swapping
// them would still compile.
WikiToolCall to_wiki(const CoachToolCall& c) {
  return {to_wiki(c.tool), c.query, c.document_id, c.start_chunk, c.count};
}

// Only the list named by the kind is passed on: with SearchHits, documents and chunks are ignored
// even if filled.
WikiToolResult to_wiki(const CoachToolResult& r) {
  switch (r.kind) {
    case CoachToolResult::Kind::Documents: return r.documents;
    case CoachToolResult::Kind::SearchHits: return r.hits;
    case CoachToolResult::Kind::Chunks: break;
  }
  std::vector<WikiDocumentChunk> chunks;
  for (const auto& c : r.chunks) {
    chunks.push_back({c.chunk_id, c.document_id, c.document_name, c.chunk_index, c.source_path, c.text});
  }
  return chunks;
}

// Sets the kind together with the one list it fills; a result of three hits gives SearchHits,
// three hits and two empty lists.
CoachToolResult to_coach(WikiToolResult r) {
  CoachToolResult out;
  if (auto* docs = std::get_if<std::vector<kb::RagDocument>>(&r)) {
    out.kind = CoachToolResult::Kind::Documents;
    out.documents = std::move(*docs);
  } else if (auto* hits = std::get_if<std::vector<kb::RagSearchHit>>(&r)) {
    out.kind = CoachToolResult::Kind::SearchHits;
    out.hits = std::move(*hits);
  } else {
    out.kind = CoachToolResult::Kind::Chunks;
    for (auto& c : std::get<std::vector<WikiDocumentChunk>>(r)) {
      out.chunks.push_back({std::move(c.chunk_id), std::move(c.document_id), std::move(c.document_name),
                            c.chunk_index, std::move(c.source_path), std::move(c.text)});
    }
  }
  return out;
}

}  // namespace

void connect_coach_to_wiki() {
  CoachWikiHooks hooks;
  hooks.navigate = navigate;
  hooks.parse_tool_call = [](const std::string& reply) -> std::variant<CoachToolCall, std::string> {
    try {
      WikiToolCall c = parse_wiki_tool_call(reply);
      return CoachToolCall{to_coach(c.tool), std::move(c.query), std::move(c.document_id), c.start_chunk, c.count};
    } catch (const WikiToolError& e) {
      return std::string(e.what());
    }
  };
  hooks.serialize_tool_call = [](const CoachToolCall& c) { return serialize_wiki_tool_call(to_wiki(c)); };
  hooks.research_tool_query = [](sqlite3* db, const std::string& project_id,
                                 const CoachToolCall& c) -> std::variant<CoachToolResult, std::string> {
    // The conversions sit inside the block too, so a standard exception from them also comes back
    // as text.
    try {
      return to_coach(research_tool_query(db, project_id, to_wiki(c)));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  hooks.tool_result_json = [](const CoachToolResult& r, std::size_t max_chars) {
    return wiki_tool_result_json(to_wiki(r), max_chars);
  };
  // Installed last, when all five functions are set.
  set_coach_wiki_hooks(std::move(hooks));
}

}  // namespace parlova
