#pragma once
// What of a knowledge project reaches a coach run's prompt: whether a linked folder belongs
// to a companion (Morvane) project, which wiki pages the navigator read count as selected
// documents, which fragments are taken, in which order and within which limits, and the
// wording of the prompt blocks. Nothing here fails: what cannot be resolved does not match.
//
// The wiki navigator and the research tools live elsewhere; a run reaches them through
// `CoachWikiHooks` (empty until the program wires them) and reads their own types.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "ai/coach/coach.h"
#include "ai/wiki/wiki_navigator.h"
#include "ai/wiki/research_tools.h"
#include "kb/store.h"
#include "util/json.h"

namespace parlova {

// The companion tool's pieces that the coach uses, with the signatures of the real ones so
// tests can put doubles in their place. Each may be empty until wired: without a navigator a
// wiki navigation fails (and the run goes on without the wiki); without the tools the
// research loop reads every reply as an answer.
struct CoachWikiHooks {
  std::function<WikiNavOutcome(WikiNavigatorState&, const WikiNavRequest&, std::chrono::steady_clock::time_point,
                               const std::atomic<bool>* cancelled)>
      navigate;
  // Throws WikiToolError when the reply is not a call.
  std::function<WikiToolCall(std::string_view reply)> parse_tool_call;
  std::function<std::string(const WikiToolCall&)> serialize_tool_call;
  // Runs with the database lock held by the caller; a failure throws its text.
  std::function<WikiToolResult(sqlite3*, const std::string& project_id, const WikiToolCall&)> research_tool_query;
  std::function<std::string(const WikiToolResult&, std::size_t max_chars)> tool_result_json;
};
// The process-wide hooks; set once at start-up (and by tests).
CoachWikiHooks coach_wiki_hooks();
void set_coach_wiki_hooks(CoachWikiHooks hooks);

// ---- the project context ---------------------------------------------------------------

struct SelectedWikiContext {
  std::vector<WikiPage> pages;
  std::vector<kb::RagSearchHit> hits;
  std::string context;
  std::vector<WikiToolStep> tool_steps;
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
std::map<std::string, std::string> match_selected_wiki_documents(const WikiNavResult& nav,
                                                                 const std::vector<kb::RagDocument>& documents,
                                                                 const std::string& project_id,
                                                                 const std::filesystem::path& wiki_folder);
std::optional<SelectedWikiContext> build_selected_wiki_context(const WikiNavResult& nav,
                                                               const std::vector<kb::RagSearchHit>& hits,
                                                               const std::vector<kb::RagDocument>& documents,
                                                               const std::string& project_id,
                                                               const std::filesystem::path& wiki_folder);
// The navigator's trace as the steps a run reports: "{results} results, {ms} ms".
std::vector<WikiToolStep> wiki_tool_steps(const std::vector<WikiNavStep>& trace);
// Characters of a page read by the navigator that go into a run's evidence when the project's
// documents cannot be searched.
inline constexpr std::size_t kWikiPageExcerptChars = 3000;
// The pages the navigator read as the evidence itself, for a run that cannot search the
// project's documents: at most 4 pages with text, in reading order, one hit each (chunk 0,
// labelled by the page key) with its first characters. Nothing when no page has text.
std::optional<SelectedWikiContext> wiki_pages_context(const WikiNavResult& nav);
void format_semantic_fragment(std::vector<kb::RagSearchHit>& hits, std::string& context,
                              const std::vector<kb::RagSearchHit>& new_hits);
// Of the "wiki_find" steps: skip the first, take the next two, trimmed, blanks left out.
std::vector<std::string> supplementary_wiki_queries(const std::vector<WikiNavStep>& trace);

// The first linked folder, in the given order, whose root is in use ("watching", or "error"
// when some of its files failed) and that is a companion wiki.
std::optional<std::filesystem::path> choose_wiki_folder(const std::vector<kb::RagLinkedFolder>& folders);

}  // namespace parlova
