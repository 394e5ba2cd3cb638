#pragma once
// The wiki navigator: a fixed search of a companion project's wiki, with no language model.
// From a knowledge project's linked folder and a question it resolves the project, derives
// up to three queries and three grep patterns, asks the project's server ("wiki_find",
// "wiki_grep"), merges the hits into at most four candidates and reads them ("wiki_read").
//
// How a coach run calls it:
//
//   WikiNavRequest req;
//   req.run_id = run_id;                 // every "coach:progress" message carries it
//   req.events = &app.events();          // null: no progress messages
//   req.linked_folder = folder_path;     // as the knowledge base stores it
//   req.signature = linked_folders_sig;  // a stored server is reused only under the same one
//   req.question = query;
//   WikiNavOutcome out = navigate_wiki_until_cancelled(app.state<WikiNavigatorState>(), req,
//                                                      deadline, handle.cancelled.get());
//   switch (out.kind) { case WikiNavOutcome::Kind::Navigated: use(out.result); ... }
//
// It runs on the caller's thread and blocks until it ends, the deadline passes or the flag
// is raised (seen within about 100 ms). One navigation runs at a time in the process: the
// state's lock is held from choosing a server to the end, and waiting for it counts
// against the caller's deadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/wiki/mcp_client.h"
#include "ai/wiki/project.h"
#include "util/json.h"

namespace parlova {

class EventBus;

// One live server for one linked folder, with the linked-folders signature of the knowledge
// project it was started under.
struct WikiSession {
  std::unique_ptr<McpConnection> connection;
  std::string signature;
};

constexpr std::size_t kMaxWikiSessions = 3;

// Servers of the companion tool by canonical linked folder. A navigation holds `mutex` from
// choosing its connection to its end, so each server has at most one request in flight.
struct WikiNavigatorState {
  std::timed_mutex mutex;
  std::map<std::filesystem::path, WikiSession> sessions;
  // Numbers the tool calls of the whole process; the first call gets 1.
  std::atomic<std::uint64_t> next_request_id{0};
  // Where trusted launchers are recorded; empty: the settings folder's file.
  std::filesystem::path trust_store;
};

// With `mutex` held: the live connection for the folder when its signature still holds,
// else a new one (replacing the old, and one other when three already run).
McpConnection& choose_wiki_connection(std::map<std::filesystem::path, WikiSession>& sessions,
                                      const WikiProjectPaths& paths, const std::string& signature,
                                      const std::filesystem::path& trust_store,
                                      const std::atomic<bool>* cancelled = nullptr,
                                      std::chrono::steady_clock::time_point until = kMcpNoDeadline,
                                      std::atomic<std::uint64_t>* next_request_id = nullptr);

// A page read by the navigator. `path` is relative to wiki/ with "/" separators.
struct WikiPage {
  std::string path;
  std::optional<std::string> title, domain, section, snippet;
  std::string content;  // at most kWikiPageMaxChars characters
  bool truncated = false;
};

constexpr std::size_t kWikiPageMaxChars = 12000;

// One tool call that succeeded. `input` is the query, the pattern, or the page's title (its
// path when it has none); `result_count` the matches that carried a path (1 for a read).
// A page whose answer was too large to take is skipped: a read with count 0 and the reason.
struct WikiNavStep {
  std::string tool;
  std::string input;
  std::uint64_t result_count = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> skipped;
};

struct WikiNavResult {
  std::vector<WikiPage> pages;    // reading order, at most four
  std::vector<WikiNavStep> trace;  // call order
  std::uint64_t elapsed_ms = 0;
};

// {path, title, domain, section, snippet, content, truncated}; absent texts are null.
Json to_json(const WikiPage& page);
// {tool, input, resultCount, elapsedMs}, and "skipped" with the reason for a skipped page
Json to_json(const WikiNavStep& step);
// {pages, trace, elapsedMs}
Json to_json(const WikiNavResult& result);

struct WikiNavRequest {
  std::string run_id;
  EventBus* events = nullptr;  // receives "coach:progress" after every successful tool call
  std::filesystem::path linked_folder;
  std::string signature;
  std::string question;
};

// A failed navigation; the text is the reason shown to the user.
struct WikiNavError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs one navigation with no deadline and no cancel. Throws WikiNavError.
WikiNavResult navigate_wiki(WikiNavigatorState& state, const WikiNavRequest& request);

struct WikiNavOutcome {
  enum class Kind { Navigated, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  WikiNavResult result;  // Navigated
  std::string error;     // Failed
};

// Runs one navigation until it ends, `deadline` passes (TimedOut) or `*cancelled` is raised
// (Cancelled; null: never). Never throws. An abandoned navigation releases the lock; a server
// it was starting is ended, and one with a request left half-way is replaced by the next run.
WikiNavOutcome navigate_wiki_until_cancelled(WikiNavigatorState& state, const WikiNavRequest& request,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::atomic<bool>* cancelled);

}  // namespace parlova
