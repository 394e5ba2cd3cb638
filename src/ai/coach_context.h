#pragma once
// What of a knowledge project reaches a coach run's prompt: whether a linked folder belongs
// to a companion (Morvane) project, which wiki pages the navigator read count as selected
// documents, which fragments are taken, in which order and within which limits, and the
// wording of the prompt blocks. Nothing here fails: what cannot be resolved does not match.
//
// The wiki navigator itself lives elsewhere; a run reaches it through `CoachWikiHooks`
// (empty until the program wires it), with the coach-side shapes of its result below.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "ai/coach.h"
#include "kb/store.h"
#include "util/json.h"

namespace parlova {

class App;
struct WikiNavigatorState;

// ---- the navigator's result, as the coach reads it --------------------------------------

struct CoachWikiPage {
  std::string path;  // relative to the wiki folder; either separator
  std::optional<std::string> title, domain, section, snippet;
  std::string content;
  bool truncated = false;
};

struct CoachWikiStep {
  std::string tool;  // "wiki_find", "wiki_grep", "wiki_read"
  std::string input;
  std::uint64_t result_count = 0;
  std::uint64_t elapsed_ms = 0;
};

struct CoachWikiNav {
  std::vector<CoachWikiPage> pages;
  std::vector<CoachWikiStep> trace;
  std::uint64_t elapsed_ms = 0;
};

struct CoachWikiOutcome {
  enum class Kind { Navigated, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  CoachWikiNav result;
  std::string error;  // for Failed
};

struct CoachWikiNavRequest {
  App* app = nullptr;
  WikiNavigatorState* state = nullptr;
  std::string run_id;
  std::string linked_folder;
  std::string signature;
  std::string question;
  std::chrono::steady_clock::time_point deadline;
  WakeReceiver wake;
};

// ---- the research tools, as the coach calls them ----------------------------------------

struct CoachToolCall {
  enum class Tool { ListDocuments, SearchWiki, ReadDocument };
  Tool tool = Tool::ListDocuments;
  std::string query;        // SearchWiki
  std::string document_id;  // ReadDocument
  std::uint64_t start_chunk = 0;
  std::uint64_t count = 4;
};
std::string_view coach_tool_name(CoachToolCall::Tool tool);

struct CoachToolChunk {
  std::string chunk_id, document_id, document_name;
  std::uint64_t chunk_index = 0;
  std::string source_path, text;
};

struct CoachToolResult {
  enum class Kind { Documents, SearchHits, Chunks };
  Kind kind = Kind::Documents;
  std::vector<kb::RagDocument> documents;
  std::vector<kb::RagSearchHit> hits;
  std::vector<CoachToolChunk> chunks;
};

// The companion tool's pieces that the coach uses. Each may be empty until wired: without a
// navigator a wiki navigation fails (and the run goes on without the wiki); without the tools
// the research loop reads every reply as an answer.
struct CoachWikiHooks {
  std::function<CoachWikiOutcome(const CoachWikiNavRequest&)> navigate;
  std::function<std::variant<CoachToolCall, std::string>(const std::string& reply)> parse_tool_call;
  std::function<std::string(const CoachToolCall&)> serialize_tool_call;
  // Runs with the database lock held by the caller.
  std::function<std::variant<CoachToolResult, std::string>(sqlite3*, const std::string& project_id,
                                                           const CoachToolCall&)>
      research_tool_query;
  std::function<std::string(const CoachToolResult&, std::size_t max_chars)> tool_result_json;
};
// The process-wide hooks; set once at start-up (and by tests).
CoachWikiHooks coach_wiki_hooks();
void set_coach_wiki_hooks(CoachWikiHooks hooks);

// ---- the tool steps an answer reports ----------------------------------------------------

struct CoachToolStep {
  std::string tool, input, result_summary;
};
Json to_json(const CoachToolStep& s);

// ---- the project context ---------------------------------------------------------------

struct SelectedWikiContext {
  std::vector<CoachWikiPage> pages;
  std::vector<kb::RagSearchHit> hits;
  std::string context;
  std::vector<CoachToolStep> tool_steps;
};

inline constexpr std::size_t kCoachContextChars = 20000;

// A page path with every back slash turned into a forward slash.
std::string wiki_page_key(const std::string& path);
// Whether the folder, or one of its ancestors, holds ".substrate.json", "wiki" and
// "scripts/morvane/launch-plugin.mjs".
bool is_wiki_project_dir(const std::filesystem::path& folder);
// The header (by prompt language) with the trimmed prompt, then the evidence, all within
// 20000 characters.
std::string format_project_rag_context(const std::string& prompt, const std::string& evidence);
// Page key -> id of the indexed project document made from that page's file.
std::map<std::string, std::string> match_selected_wiki_documents(const CoachWikiNav& nav,
                                                                 const std::vector<kb::RagDocument>& documents,
                                                                 const std::string& project_id,
                                                                 const std::filesystem::path& wiki_folder);
std::optional<SelectedWikiContext> build_selected_wiki_context(const CoachWikiNav& nav,
                                                               const std::vector<kb::RagSearchHit>& hits,
                                                               const std::vector<kb::RagDocument>& documents,
                                                               const std::string& project_id,
                                                               const std::filesystem::path& wiki_folder);
void format_semantic_fragment(std::vector<kb::RagSearchHit>& hits, std::string& context,
                              const std::vector<kb::RagSearchHit>& new_hits);
// Of the "wiki_find" steps: skip the first, take the next two, trimmed, blanks left out.
std::vector<std::string> supplementary_wiki_queries(const std::vector<CoachWikiStep>& trace);

// The first linked folder, in the given order, that is "watching" and a companion wiki.
std::optional<std::filesystem::path> choose_wiki_folder(const std::vector<kb::RagLinkedFolder>& folders);

}  // namespace parlova
