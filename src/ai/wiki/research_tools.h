#pragma once
// The read-only tools a model may call, one at a time, while it researches a knowledge
// project for an elaborated coach answer: "list_documents", "search_wiki" and
// "read_document". Here: reading a call out of a free-text reply, its canonical text (calls
// are compared by it), the two database-backed tools, the JSON text handed back to the
// model and the trace of one step. The search itself needs a query vector, which the
// research loop prepares and ranks; this file only writes its hits.
//
//   auto call = parse_wiki_tool_call(reply);                 // WikiToolError if not a call
//   WikiToolResult r = research_tool_query(db, project_id, call);  // under the Db lock
//   std::string text = wiki_tool_result_json(r, 8000);
//   WikiToolStep step = wiki_tool_step(call, text);
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "kb/store.h"
#include "util/json.h"

namespace parlova {

// A reply that is not a call, or a tool that failed; the text is as the loop reports it.
struct WikiToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WikiToolCall {
  enum class Tool { ListDocuments, SearchWiki, ReadDocument };
  Tool tool = Tool::ListDocuments;
  std::string query;        // SearchWiki
  std::string document_id;  // ReadDocument
  std::uint64_t start_chunk = 0;
  std::uint64_t count = 4;  // as requested; bounded to 1..8 only when read
};

// One chunk read by "read_document".
struct WikiDocumentChunk {
  std::string chunk_id, document_id, document_name;
  std::uint64_t chunk_index = 0;  // a negative stored index reads as 0
  std::string source_path, text;
};

using WikiToolResult =
    std::variant<std::vector<kb::RagDocument>, std::vector<kb::RagSearchHit>, std::vector<WikiDocumentChunk>>;

// The trace of one executed call.
struct WikiToolStep {
  std::string tool;            // the tool's name
  std::string input;           // the canonical call text
  std::string result_summary;  // the first 500 characters of the text handed to the model
};

// The one JSON object between the reply's first "{" and last "}". Throws WikiToolError with
// "respuesta de herramienta no es JSON" when there is no such span, or "unknown tool or
// invalid arguments" when it is not exactly one valid call.
WikiToolCall parse_wiki_tool_call(std::string_view reply);

// Compact JSON, "tool" first, defaults written out, "count" as requested.
std::string serialize_wiki_tool_call(const WikiToolCall& call);

const char* wiki_tool_name(WikiToolCall::Tool tool);

// Runs "list_documents" or "read_document" on the open connection (the caller holds the Db
// lock; blocking work). A read returns at most 8 chunks; an unknown, foreign or unindexed
// document gives an empty list. "search_wiki" throws "search requires a prepared query
// vector"; a database failure throws its text.
WikiToolResult research_tool_query(sqlite3* db, const std::string& project_id, const WikiToolCall& call);

// The result as compact JSON, cut to its first `max_chars` characters (no marker).
std::string wiki_tool_result_json(const WikiToolResult& result, std::size_t max_chars);

WikiToolStep wiki_tool_step(const WikiToolCall& call, std::string_view result_text);

// {tool, input, resultSummary}
Json to_json(const WikiToolStep& step);

}  // namespace parlova
