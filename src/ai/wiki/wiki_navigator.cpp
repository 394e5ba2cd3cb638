/*
 * Searches a wiki through a companion server and returns the best pages with a trace of the calls
 * made. Navigation::run takes the state's lock, gets a connection from choose_wiki_connection and
 * sends its tool requests through call, while record logs each step and reports progress. A cancel
 * or a passed deadline travels as its own thrown type, which the two entry functions turn into an
 * error or an outcome. The session map is shared by all navigations, so the lock must be held
 * before it is touched.
 */
#include "ai/wiki/wiki_navigator.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ai/wiki/hits.h"
#include "ai/wiki/queries.h"
#include "event_bus.h"
#include "util/text_util.h"

namespace parlova {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The returned reference points into the map's session and is valid only until that session is
// erased.
McpConnection& choose_wiki_connection(std::map<fs::path, WikiSession>& sessions, const WikiProjectPaths& paths,
                                      const std::string& signature, const fs::path& trust_store,
                                      const std::atomic<bool>* cancelled, Clock::time_point until,
                                      std::atomic<std::uint64_t>* next_request_id) {
  const auto& key = paths.linked_folder;
  if (auto it = sessions.find(key); it != sessions.end()) {
    // Both conditions count: a live server started under another signature is ended and replaced.
    if (it->second.signature == signature && mcp_connection_alive(*it->second.connection)) {
      return *it->second.connection;
    }
    sessions.erase(it);  // ends its server
  }
  // The folder's own stale session is already gone here, so replacing it costs no other folder its
  // server. The one evicted is first in path order, not the oldest, and it goes even if the start
  // below then fails.
  if (sessions.size() >= kMaxWikiSessions) sessions.erase(sessions.begin());
  // Started before the map entry is made, so a failed start leaves no session with a null
  // connection behind.
  auto conn = start_mcp_connection(paths, trust_store, cancelled, until, next_request_id);
  auto& stored = sessions[key];
  stored.connection = std::move(conn);
  stored.signature = signature;
  return *stored.connection;
}

namespace {

// These types don't derive from std::exception, so the handlers for ordinary errors inside run let
// them through.
struct StopCancelled {};
struct StopTimedOut {};
struct PageTooLarge {
  std::string why;
};

std::uint64_t ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// One navigation with its limits. Throws WikiNavError, StopCancelled or StopTimedOut.
class Navigation {
 public:
  Navigation(WikiNavigatorState& state, const WikiNavRequest& request, Clock::time_point deadline,
             const std::atomic<bool>* cancelled)
      : state_(state), req_(request), deadline_(deadline), cancelled_(cancelled) {}

  WikiNavResult run() {
    auto started = Clock::now();
    WikiProjectPaths paths;
    try {
      paths = resolve_wiki_project(req_.linked_folder);
    } catch (const WikiError& e) {
      throw WikiNavError(e.what());
    }
    auto queries = build_wiki_queries(req_.question);
    // A question without queries is a success with no pages. It returns before the lock, so it
    // neither waits nor starts a server.
    if (queries.empty()) return {};

    // Waits in slices of 50 ms so that a cancel or the deadline is noticed while another
    // navigation holds the lock. The lock is released on every exit, thrown or not.
    std::unique_lock lock(state_.mutex, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(50))) check_stop();
    // The lock may come at the first try, with no check made yet; this one avoids starting a
    // server for a run that is already over.
    check_stop();

    // Must be the key choose_wiki_connection stores under, the resolved folder and not the
    // requested one, or drop_connection would miss the session.
    key_ = paths.linked_folder;
    McpConnection* conn;
    try {
      auto store = state_.trust_store.empty() ? wiki_trust_store_path() : state_.trust_store;
      conn = &choose_wiki_connection(state_.sessions, paths, req_.signature, store, cancelled_, deadline_,
                                     &state_.next_request_id);
    } catch (const std::exception& e) {
      check_stop();  // a failure caused by the cancel or deadline is reported as such
      throw WikiNavError(e.what());
    }

    WikiNavResult result;
    std::vector<WikiCandidate> hits;
    auto collect = [&](std::vector<WikiCandidate> found) {
      for (auto& h : found) {
        try {
          check_page_path(h.path, paths);
          hits.push_back(std::move(h));
        } catch (const WikiError&) {
          // A page that is gone or lies elsewhere is simply not a candidate.
        }
      }
    };

    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto step_start = Clock::now();
      Json answer = call(*conn, "wiki_find", {{"query", queries[i]}, {"limit", 8}}, true);
      // The second argument numbers the list of hits, and the text search continues the numbering.
      // With two queries and three patterns the lists are 0 and 1, then 2 to 4, and the merge
      // below receives the bounds 2 and 5.
      auto found = parse_find_matches(answer, i);
      // The count is taken before collect moves the list away and drops unusable pages, so the
      // trace may show more results than become candidates.
      record(result, {"wiki_find", queries[i], found.size(), ms_since(step_start)}, "searching", "Searching pages");
      collect(std::move(found));
    }

    auto patterns = pick_grep_patterns(req_.question);
    // The text search is optional: a server that does not offer it, or fails it while its
    // connection stays sound, leaves the candidates to "wiki_find" alone.
    bool grep = std::find(conn->tools.begin(), conn->tools.end(), "wiki_grep") != conn->tools.end();
    for (std::size_t i = 0; grep && i < patterns.size(); ++i) {
      auto step_start = Clock::now();
      std::optional<Json> answer;
      try {
        answer = call(*conn, "wiki_grep", {{"pattern", patterns[i]}, {"limit", 12}, {"ignoreCase", true}}, false);
      } catch (const WikiNavError& e) {
        // call erases the session when the connection is no longer alive, so a missing entry tells
        // a dead server from a search that merely failed. In the second case hits from earlier
        // patterns are kept.
        if (!state_.sessions.count(key_)) throw;  // the server is gone: nothing left to read with
        std::fprintf(stderr, "[wiki] %s\n", e.what());
        grep = false;
        break;
      }
      auto found = parse_grep_matches(*answer, queries.size() + i);
      record(result, {"wiki_grep", patterns[i], found.size(), ms_since(step_start)}, "searching",
             "Searching for matches");
      collect(std::move(found));
    }

    auto candidates = merge_wiki_candidates(hits, queries.size(), queries.size() + patterns.size());
    for (const auto& c : candidates) {
      auto step_start = Clock::now();
      std::string checked;
      try {
        // Checked again just before the read because the page may have changed since the search.
        // Here a failure ends the navigation, whereas in collect it only drops the hit.
        checked = check_page_path(c.path, paths);
      } catch (const WikiError& e) {
        throw WikiNavError(e.what());
      }
      Json args = {{"path", checked}};
      if (c.section) args["section"] = *c.section;
      Json answer;
      try {
        answer = call(*conn, "wiki_read", args, true, true);
      } catch (const PageTooLarge& skip) {
        // One page too large to take does not cost the others.
        WikiNavStep step{"wiki_read", c.title.value_or(c.path), 0, ms_since(step_start), skip.why};
        record(result, std::move(step), "reading", "Page skipped");
        continue;
      }
      record(result, {"wiki_read", c.title.value_or(c.path), 1, ms_since(step_start)}, "reading", "Page consulted");

      WikiPage page;
      try {
        // The server may report another path than the one asked for, so the reported one is
        // checked too. Without one, the path that was requested stands.
        page.path = check_returned_path(json_text_member(answer, "path").value_or(checked), paths);
      } catch (const WikiError& e) {
        throw WikiNavError(e.what());
      }
      std::string content = lossy_utf8(json_text_member(answer, "content").value_or(""));
      auto cut = first_code_points(content, kWikiPageMaxChars);
      // Both sizes are in bytes, and the cut is the shorter one just when characters were dropped.
      // A page of exactly 12000 characters is not marked truncated.
      page.truncated = cut.size() < content.size();
      page.content = std::string(cut);
      page.title = json_text_member(answer, "title");
      // What the answer says about the page wins, and the candidate's value fills the gap. The
      // same holds for domain and section; the snippet comes from the search alone.
      if (!page.title) page.title = c.title;
      page.domain = json_text_member(answer, "domain");
      if (!page.domain) page.domain = c.domain;
      page.section = json_text_member(answer, "section");
      if (!page.section) page.section = c.section;
      page.snippet = c.snippet;
      result.pages.push_back(std::move(page));
    }
    // Includes resolving the project, waiting for the lock and starting a server, so it can be far
    // more than the sum of the steps.
    result.elapsed_ms = ms_since(started);
    return result;
  }

 private:
  void check_stop() const {
    // The flag is tested first, so a run that is both cancelled and late counts as cancelled.
    if (cancelled_ && cancelled_->load()) throw StopCancelled{};
    if (Clock::now() >= deadline_) throw StopTimedOut{};
  }

  // Destroys the connection that run still refers to, so whoever calls this must throw afterwards
  // and not use it again.
  void drop_connection() { state_.sessions.erase(key_); }

  // One tool call and its answer. A failed call or unreadable answer ends the server, since
  // the next run should start afresh; when `fatal` is false a failure that left the
  // connection sound keeps it.
  Json call(McpConnection& conn, const std::string& tool, const Json& args, bool fatal, bool skippable = false) {
    check_stop();
    Json raw;
    try {
      raw = mcp_call_tool(conn, state_.next_request_id, tool, args, cancelled_, deadline_);
    } catch (const McpOversized& e) {
      // An oversized answer that left the connection alive costs only this page. If the connection
      // died, the failure is handled like any other.
      if (skippable && mcp_connection_alive(conn)) throw PageTooLarge{e.what()};
      // Liveness is read before the session is dropped, since `conn` is gone afterwards.
      if (fatal || !mcp_connection_alive(conn)) drop_connection();
      check_stop();
      throw WikiNavError(tool + " failed: " + e.what());
    } catch (const McpError& e) {
      if (fatal || !mcp_connection_alive(conn)) drop_connection();
      check_stop();  // a failure caused by the cancel or deadline is reported as such
      throw WikiNavError(tool + " failed: " + e.what());
    }
    try {
      return parse_mcp_tool_result(raw);
    } catch (const McpError& e) {
      // The exchange itself worked here, so a non-fatal call keeps the server without asking
      // whether it is alive.
      if (fatal) drop_connection();
      throw WikiNavError(fatal ? e.what() : tool + " failed: " + e.what());
    }
  }

  // The trace grows even when nobody listens for events. A message reads "Searching pages: 5
  // results in 40 ms", or for a skipped page its label, its title or path, and the reason in
  // brackets.
  void record(WikiNavResult& result, WikiNavStep step, const char* phase, const char* label) {
    if (req_.events) {
      Json payload = Json::object();
      payload["runId"] = req_.run_id;
      payload["phase"] = phase;
      payload["message"] = step.skipped ? std::string(label) + ": " + step.input + " (" + *step.skipped + ")"
                                        : std::string(label) + ": " + std::to_string(step.result_count) +
                                              " results in " + std::to_string(step.elapsed_ms) + " ms";
      req_.events->emit("coach:progress", payload);
    }
    // Moved last, because the message above still reads the step.
    result.trace.push_back(std::move(step));
  }

  WikiNavigatorState& state_;
  const WikiNavRequest& req_;
  Clock::time_point deadline_;
  const std::atomic<bool>* cancelled_;
  fs::path key_;
};

}  // namespace

Json to_json(const WikiPage& page) {
  Json j = Json::object();
  j["path"] = page.path;
  j["title"] = opt_json(page.title);
  j["domain"] = opt_json(page.domain);
  j["section"] = opt_json(page.section);
  j["snippet"] = opt_json(page.snippet);
  j["content"] = page.content;
  j["truncated"] = page.truncated;
  return j;
}

Json to_json(const WikiNavStep& step) {
  Json j = Json::object();
  j["tool"] = step.tool;
  j["input"] = step.input;
  j["resultCount"] = step.result_count;
  j["elapsedMs"] = step.elapsed_ms;
  // Left out when absent, unlike a page's optional texts, which are written as null.
  if (step.skipped) j["skipped"] = *step.skipped;
  return j;
}

Json to_json(const WikiNavResult& result) {
  Json pages = Json::array(), trace = Json::array();
  for (const auto& p : result.pages) pages.push_back(to_json(p));
  for (const auto& s : result.trace) trace.push_back(to_json(s));
  Json j = Json::object();
  j["pages"] = std::move(pages);
  j["trace"] = std::move(trace);
  j["elapsedMs"] = result.elapsed_ms;
  return j;
}

WikiNavResult navigate_wiki(WikiNavigatorState& state, const WikiNavRequest& request) {
  try {
    // The largest time point is never reached and a null flag is never raised, so check_stop has
    // nothing to throw in this run.
    return Navigation(state, request, Clock::time_point::max(), nullptr).run();
  } catch (const StopCancelled&) {
    throw WikiNavError("cancelled");  // not reached without a flag
  } catch (const StopTimedOut&) {
    throw WikiNavError("timeout");
  }
}

WikiNavOutcome navigate_wiki_until_cancelled(WikiNavigatorState& state, const WikiNavRequest& request,
                                             Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  WikiNavOutcome out;
  try {
    // The result is assigned only when run returns. A run that stops or fails leaves it empty, and
    // pages read before that point are lost.
    out.result = Navigation(state, request, deadline, cancelled).run();
    out.kind = WikiNavOutcome::Kind::Navigated;
  } catch (const StopCancelled&) {
    out.kind = WikiNavOutcome::Kind::Cancelled;
  } catch (const StopTimedOut&) {
    out.kind = WikiNavOutcome::Kind::TimedOut;
  } catch (const WikiNavError& e) {
    out.kind = WikiNavOutcome::Kind::Failed;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.kind = WikiNavOutcome::Kind::Failed;
    out.error = e.what();
  }
  return out;
}

}  // namespace parlova
