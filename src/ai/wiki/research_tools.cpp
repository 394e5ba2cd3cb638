/*
 * Turns a model's free-text reply into a typed call, runs it against SQLite and renders the rows
 * as JSON text for the model. A reply goes through parse_wiki_tool_call, the resulting call
 * through research_tool_query, and the variant that comes back through wiki_tool_result_json,
 * after which wiki_tool_step keeps a short record. Search hits enter only at the rendering stage.
 * Nothing is kept between calls, and failures in parsing or querying surface as WikiToolError.
 */
#include "ai/wiki/research_tools.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "util/text_util.h"

namespace parlova {

namespace {

constexpr const char* kNotJson = "respuesta de herramienta no es JSON";
constexpr const char* kInvalid = "unknown tool or invalid arguments";
constexpr std::uint64_t kMaxReadChunks = 8;

// The top-level keys of an object text in the order written, duplicates kept.
std::vector<std::string> top_level_keys(std::string_view text) {
  // A parsed JSON object holds one value per key, so a repeated key can't be seen there. The
  // parser callback does see each key as it is read. In {"a":{"b":1}} the key "a" arrives at depth
  // 1 and is kept, while "b" arrives at depth 2 and is ignored.
  std::vector<std::string> keys;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), cb);
  (void)parsed;
  return keys;
}

std::string read_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw WikiToolError(kInvalid);
  return it->get<std::string>();
}

// Only an absent key takes the fallback. A key that is present must be a non-negative integer:
// null, "3", -1 and 2.0 all throw.
std::uint64_t read_count(const Json& object, const char* key, std::uint64_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  throw WikiToolError(kInvalid);
}

std::string column_text(sqlite3_stmt* st, int i) {
  // The text is fetched before its byte length, because fetching may convert the value and change
  // that length. Using the length keeps embedded zero bytes; an SQL NULL becomes an empty string.
  auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : "";
}

std::vector<WikiDocumentChunk> read_chunks(sqlite3* db, const std::string& project_id, const WikiToolCall& call) {
  static const char* kSql =
      "SELECT c.id, d.id, d.name, d.source_path, c.chunk_index, c.text\n"
      "                       FROM rag_documents d JOIN rag_chunks c ON c.document_id = d.id\n"
      "                       WHERE d.project_id = ?1 AND d.id = ?2 AND d.status = 'indexed'\n"
      "                       ORDER BY c.chunk_index LIMIT ?3 OFFSET ?4";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &st, nullptr) != SQLITE_OK) throw WikiToolError(sqlite3_errmsg(db));
  // Finalizes the statement on every way out, including the throw in the loop below, whose message
  // is copied before the statement goes.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  // A count of 0 reads one chunk and a count of 50 reads eight.
  auto limit = std::clamp<std::uint64_t>(call.count, 1, kMaxReadChunks);
  // The offset is bound as a signed 64-bit value. Without the cap a huge start would turn
  // negative, which SQLite takes as offset 0, and the first chunks would come back instead of an
  // empty list.
  auto offset = std::min<std::uint64_t>(call.start_chunk, std::numeric_limits<std::int64_t>::max());
  sqlite3_bind_text(st, 1, project_id.data(), static_cast<int>(project_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, call.document_id.data(), static_cast<int>(call.document_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(limit));
  sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(offset));
  std::vector<WikiDocumentChunk> out;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw WikiToolError(sqlite3_errmsg(db));
    WikiDocumentChunk c;
    c.chunk_id = column_text(st, 0);
    c.document_id = column_text(st, 1);
    c.document_name = column_text(st, 2);
    c.source_path = column_text(st, 3);
    auto index = sqlite3_column_int64(st, 4);
    c.chunk_index = index < 0 ? 0 : static_cast<std::uint64_t>(index);
    c.text = column_text(st, 5);
    out.push_back(std::move(c));
  }
  return out;
}

// Text from the database may hold bytes that are not UTF-8; the model gets them replaced.
void text_field(std::string& out, const char* key, std::string_view value, bool first = false) {
  // The key is written without escaping, so it must be a plain literal. The comma goes in front,
  // which is why the first member of an object has to pass `first`.
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  append_json_string(out, is_valid_utf8(value) ? std::string(value) : lossy_utf8(value));
}

// Writes null for an absent value so that the key is still there. It starts with a comma in both
// cases and so can't write an object's first member.
void opt_text_field(std::string& out, const char* key, const std::optional<std::string>& value) {
  if (value) return text_field(out, key, *value);
  out += ",\"";
  out += key;
  out += "\":null";
}

// Supplies the brackets, braces and commas between items; `write` adds just the members of one
// object, including the commas between them. An empty list gives "[]".
template <class T, class F>
std::string array_of(const std::vector<T>& items, F write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '{';
    write(out, items[i]);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

// These names must match the ones parse_wiki_tool_call accepts, since the canonical call text is
// built from them.
const char* wiki_tool_name(WikiToolCall::Tool tool) {
  switch (tool) {
    case WikiToolCall::Tool::ListDocuments: return "list_documents";
    case WikiToolCall::Tool::SearchWiki: return "search_wiki";
    case WikiToolCall::Tool::ReadDocument: return "read_document";
  }
  return "";
}

WikiToolCall parse_wiki_tool_call(std::string_view reply) {
  // Prose around the call is dropped: from `Busco: {"tool":"list_documents"} ya` only the object
  // remains. Two objects in one reply make a span that holds both, which fails to parse and is
  // reported as invalid, not as missing JSON.
  auto open = reply.find('{');
  auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) throw WikiToolError(kNotJson);
  auto span = reply.substr(open, close - open + 1);
  Json value;
  std::vector<std::string> keys;
  try {
    value = parse_json(span);
    keys = top_level_keys(span);
  } catch (const std::exception&) {
    throw WikiToolError(kInvalid);
  }
  if (!value.is_object()) throw WikiToolError(kInvalid);
  std::string tool = read_text(value, "tool");
  WikiToolCall call;
  std::vector<const char*> own;  // the keys this tool reads; given twice they are an error
  if (tool == "list_documents") {
    call.tool = WikiToolCall::Tool::ListDocuments;
  } else if (tool == "search_wiki") {
    call.tool = WikiToolCall::Tool::SearchWiki;
    call.query = read_text(value, "query");
    own = {"query"};
  } else if (tool == "read_document") {
    call.tool = WikiToolCall::Tool::ReadDocument;
    call.document_id = read_text(value, "documentId");
    call.start_chunk = read_count(value, "startChunk", 0);
    call.count = read_count(value, "count", 4);
    own = {"documentId", "startChunk", "count"};
  } else {
    throw WikiToolError(kInvalid);
  }
  own.push_back("tool");
  for (const char* key : own) {
    // A repeated key is ambiguous, so {"tool":"search_wiki","query":"a","query":"b"} is refused.
    // Keys the chosen tool doesn't read are ignored, even when repeated.
    if (std::count(keys.begin(), keys.end(), key) > 1) throw WikiToolError(kInvalid);
  }
  return call;
}

std::string serialize_wiki_tool_call(const WikiToolCall& call) {
  Json j = Json::object();
  j["tool"] = wiki_tool_name(call.tool);
  switch (call.tool) {
    case WikiToolCall::Tool::ListDocuments: break;
    case WikiToolCall::Tool::SearchWiki: j["query"] = call.query; break;
    case WikiToolCall::Tool::ReadDocument:
      j["documentId"] = call.document_id;
      j["startChunk"] = call.start_chunk;
      // The count is written before any bounding, so requests for 8 and for 20 chunks from the
      // same start have different texts although they read the same rows.
      j["count"] = call.count;
      break;
  }
  try {
    return to_json_text(j);
  } catch (const std::exception&) {
    return "";
  }
}

WikiToolResult research_tool_query(sqlite3* db, const std::string& project_id, const WikiToolCall& call) {
  switch (call.tool) {
    case WikiToolCall::Tool::ListDocuments:
      // Store failures are rethrown as WikiToolError so that callers have one type to catch;
      // read_chunks already throws that type.
      try {
        return kb::list_rag_documents(db, project_id);
      } catch (const std::exception& e) {
        throw WikiToolError(e.what());
      }
    case WikiToolCall::Tool::SearchWiki: throw WikiToolError("search requires a prepared query vector");
    case WikiToolCall::Tool::ReadDocument: return read_chunks(db, project_id, call);
  }
  throw WikiToolError(kInvalid);
}

std::string wiki_tool_result_json(const WikiToolResult& result, std::size_t max_chars) {
  std::string text;
  if (auto* docs = std::get_if<std::vector<kb::RagDocument>>(&result)) {
    text = array_of(*docs, [](std::string& out, const kb::RagDocument& d) {
      // Members are written by hand, so their order in the text is the order of these statements.
      out += "\"chunks\":" + std::to_string(d.chunk_count);
      text_field(out, "documentId", d.id);
      text_field(out, "name", d.name);
      text_field(out, "status", d.status);
    });
  } else if (auto* hits = std::get_if<std::vector<kb::RagSearchHit>>(&result)) {
    text = array_of(*hits, [](std::string& out, const kb::RagSearchHit& h) {
      out += "\"chunkIndex\":";
      out += h.chunk_index ? std::to_string(*h.chunk_index) : "null";
      opt_text_field(out, "documentId", h.document_id);
      text_field(out, "documentName", h.document_name);
      out += ",\"score\":";
      append_json_double(out, static_cast<double>(h.score));  // null when not finite
      opt_text_field(out, "sourcePath", h.source_path);
      text_field(out, "text", h.text);
    });
  } else {
    // The last alternative is fetched without a test. A fourth type added to the variant would
    // make std::get throw here until it has its own branch.
    text = array_of(std::get<std::vector<WikiDocumentChunk>>(result), [](std::string& out, const WikiDocumentChunk& c) {
      text_field(out, "chunkId", c.chunk_id, true);
      text_field(out, "documentId", c.document_id);
      text_field(out, "documentName", c.document_name);
      out += ",\"chunkIndex\":" + std::to_string(c.chunk_index);
      text_field(out, "sourcePath", c.source_path);
      text_field(out, "text", c.text);
    });
  }
  // The limit counts code points, not bytes, so an accented letter is never split. The cut may
  // still fall inside a string or an object, so a shortened result need not parse as JSON.
  return std::string(first_code_points(text, max_chars));
}

WikiToolStep wiki_tool_step(const WikiToolCall& call, std::string_view result_text) {
  std::string text = is_valid_utf8(result_text) ? std::string(result_text) : lossy_utf8(result_text);
  // The input is the call serialized again, not the model's own wording, so spacing and ignored
  // keys from the reply don't show in the trace.
  return {wiki_tool_name(call.tool), serialize_wiki_tool_call(call), std::string(first_code_points(text, 500))};
}

Json to_json(const WikiToolStep& step) {
  Json j = Json::object();
  j["tool"] = step.tool;
  j["input"] = step.input;
  j["resultSummary"] = step.result_summary;
  return j;
}

}  // namespace parlova
