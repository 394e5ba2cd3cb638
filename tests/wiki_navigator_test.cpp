/*
 * Runs whole navigations against Node child processes and checks the outcome, the trace, the
 * pages, the progress events and whether the server outlives the run. Each test owns a Project, a
 * throwaway copy of a fixture folder whose server is either the fixture's own or a scripted one. A
 * run goes through the Project's shared state, which keeps server sessions between runs, and
 * reports on its event bus. Requests that reached the scripted server are read back from
 * received.log. Node must be installed, and the packages come from the frontend's node_modules.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "ai/wiki/wiki_navigator.h"
#include "event_bus.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = WikiNavOutcome::Kind;

const fs::path kFixtures = fs::path(PARLOVA_TESTS_DIR) / "fixtures";
const fs::path kNodeModules = fs::path(PARLOVA_TESTS_DIR).parent_path() / "frontend/node_modules";

// A file that can't be opened reads as an empty string, so a caller may ask for a log that doesn't
// exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of the fixture companion project in a temporary folder, trusted unless asked not
// to be. With "mcp_scripted" its server answers from canned.json (mode "canned").
class Project {
 public:
  explicit Project(const std::string& server, const Json& canned = nullptr, bool trusted = true) {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("parlova-nav-" + std::to_string(rd()));
    fs::create_directories(base_);
    // canonical() needs an existing folder, so it follows the creation. The resolved spelling
    // matters because server_pid() looks a session up by path, and a temporary folder reached
    // through a link would not match.
    base_ = fs::canonical(base_);
    root_ = base_ / "proj";
    fs::copy(kFixtures / "morvane_project", root_, fs::copy_options::recursive);
    // Any other server name lays that fixture's server.js over the copied project. Without
    // overwrite_existing, copy_file would throw on a target that is already there.
    if (server != "morvane_project") {
      fs::copy_file(kFixtures / server / "server.js", root_ / "mcp/server.js", fs::copy_options::overwrite_existing);
    }
    // Linked, not copied, to keep each test quick. remove_all() in the destructor deletes the link
    // and does not follow it into the real packages.
    fs::create_directory_symlink(kNodeModules, root_ / "node_modules");
    // The unnamed streams close at the end of their statements, so the contents are on disk before
    // a server can start and read them.
    std::ofstream(root_ / "mode") << "canned";
    if (!canned.is_null()) std::ofstream(root_ / "canned.json") << canned.dump();
    state.trust_store = base_ / "settings/wikiTrust.json";
    // Trust is recorded last, on the finished copy. It is lost when the launcher changes, so a
    // test that edits the launcher after this point has to grant it again.
    if (trusted) trust_wiki_project(resolve_wiki_project(root_ / "wiki"), state.trust_store);
  }
  // The sessions hold connections to child servers running from this folder. They are dropped
  // first because members are destroyed only after this body, which would be after the files are
  // gone.
  ~Project() {
    state.sessions.clear();
    fs::remove_all(base_);
  }
  const fs::path& root() const { return root_; }
  std::string received() const { return read_file(root_ / "received.log"); }

  // The request points at this Project's bus without owning it, so the Project must outlive the
  // run. The linked folder is wiki/sales, which puts the pages under wiki/ops out of bounds.
  WikiNavRequest request(const std::string& question, const std::string& signature = "sig") {
    WikiNavRequest r;
    r.run_id = "run-1";
    r.events = &bus;
    r.linked_folder = root_ / "wiki/sales";
    r.signature = signature;
    r.question = question;
    return r;
  }
  // The limit is a length of time, turned into a fixed deadline at the moment of the call; waiting
  // for the lock therefore uses it up as well.
  WikiNavOutcome navigate(const std::string& question, const std::string& signature = "sig",
                          Clock::duration limit = std::chrono::seconds(60), const std::atomic<bool>* cancelled = nullptr) {
    return navigate_wiki_until_cancelled(state, request(question, signature), Clock::now() + limit, cancelled);
  }
  // Empties the queue: a second call returns just what was published since the first, and events
  // with other names are thrown away on the way.
  std::vector<Json> progress() {
    std::vector<Json> out;
    while (auto e = events->try_next()) {
      if (e->name == "coach:progress") out.push_back(parse_json(e->data));
    }
    return out;
  }
  // Zero means that no session is kept for the linked folder, which is how the tests tell that a
  // server was ended. It reads the sessions without taking the lock, so call it only when no
  // navigation is running.
  int server_pid() {
    auto it = state.sessions.find(root_ / "wiki/sales");
    return it == state.sessions.end() ? 0 : it->second.connection->child->pid();
  }

  WikiNavigatorState state;
  EventBus bus;
  // Must stay declared after bus, since its initialiser subscribes to it. Subscribing at
  // construction means that no event of a later run is missed.
  std::shared_ptr<EventSubscriber> events = bus.subscribe("main");

 private:
  fs::path base_, root_;
};

// Keeps the order and the repeats of the trace, so a test can check how many calls of each tool
// were made and when.
std::vector<std::string> tools_of(const WikiNavResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.trace) out.push_back(s.tool);
  return out;
}

std::vector<std::string> paths_of(const WikiNavResult& r) {
  std::vector<std::string> out;
  for (const auto& p : r.pages) out.push_back(p.path);
  return out;
}

TEST(WikiNavigator, AnswersFromTheFixtureWikiWithItsPagesAsSources) {
  ASSERT_TRUE(node_program()) << "node is needed for these tests";
  Project p("morvane_project");
  auto out = p.navigate("¿Cuánto cuesta el standard plan por seat con el código PRICE-2024?");
  ASSERT_EQ(out.kind, Kind::Navigated) << out.error;
  const auto& r = out.result;

  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"sales/pricing.md", "sales/discounts.md"}));
  const auto& pricing = r.pages[0];
  EXPECT_EQ(pricing.title, "Pricing");
  EXPECT_EQ(pricing.domain, "sales");
  EXPECT_NE(pricing.content.find("40 euros per seat"), std::string::npos);
  EXPECT_FALSE(pricing.truncated);
  ASSERT_TRUE(pricing.snippet);
  EXPECT_NE(pricing.snippet->find("seat"), std::string::npos);

  // Three queries (the question, its clause, its last five words), one pattern, two reads.
  EXPECT_EQ(tools_of(r), (std::vector<std::string>{"wiki_find", "wiki_find", "wiki_find", "wiki_grep", "wiki_read",
                                                   "wiki_read"}));
  EXPECT_EQ(r.trace[1].input, "Cuánto cuesta el standard plan por seat con el código PRICE-2024");
  EXPECT_EQ(r.trace[3].input, "PRICE-2024");
  // A read is recorded under the page's title, while a search is recorded under its query text.
  EXPECT_EQ(r.trace[4].input, "Pricing");
  // The on-call page outside the linked folder was found and counted, but never read.
  EXPECT_EQ(r.trace[0].result_count, 3u);

  auto progress = p.progress();
  // One progress event belongs to each trace step, in the same order, which lets the loop below
  // pair them by index.
  ASSERT_EQ(progress.size(), r.trace.size());
  const char* labels[] = {"Searching pages", "Searching pages", "Searching pages", "Searching for matches",
                          "Page consulted", "Page consulted"};
  // The first four steps are the three searches and the grep, the last two are reads. Counts and
  // times come from the trace itself, so the message must carry the same numbers and no duration
  // is assumed.
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& s = r.trace[i];
    EXPECT_EQ(progress[i].dump(), Json({{"runId", "run-1"},
                                        {"phase", i < 4 ? "searching" : "reading"},
                                        {"message", std::string(labels[i]) + ": " + std::to_string(s.result_count) +
                                                        " results in " + std::to_string(s.elapsed_ms) + " ms"}})
                                      .dump());
  }

  // The server is reused under the same signature and replaced under another.
  int pid = p.server_pid();
  // The process id stands for the server's identity: an unchanged id after the next run means the
  // same process answered.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(p.navigate("standard plan price", "sig").kind, Kind::Navigated);
  EXPECT_EQ(p.server_pid(), pid);
  ASSERT_EQ(p.navigate("standard plan price", "sig2").kind, Kind::Navigated);
  EXPECT_NE(p.server_pid(), pid);
}

// Trust is checked before anything is started, so there is no request log, no session and no
// progress event. The canned answers are never asked for.
TEST(WikiNavigator, AnUntrustedProjectFailsWithItsTextAndRunsNothing) {
  Project p("mcp_scripted", Json{{"wiki_find", Json::array()}, {"wiki_read", Json::object()}}, false);
  auto out = p.navigate("what does getUserName return");
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_NE(out.error.find("is not trusted yet"), std::string::npos) << out.error;
  EXPECT_FALSE(fs::exists(p.root() / "received.log"));
  EXPECT_TRUE(p.state.sessions.empty());
  EXPECT_TRUE(p.progress().empty());
}

// A question of nothing but white space is a success with nothing to do, not an error: the result
// is empty and its time is exactly zero.
TEST(WikiNavigator, ABlankQuestionStartsNoServer) {
  Project p("mcp_scripted", Json{{"wiki_find", Json::array()}, {"wiki_read", Json::object()}});
  auto out = p.navigate(" \n ");
  ASSERT_EQ(out.kind, Kind::Navigated) << out.error;
  EXPECT_TRUE(out.result.pages.empty());
  EXPECT_TRUE(out.result.trace.empty());
  EXPECT_EQ(out.result.elapsed_ms, 0u);
  EXPECT_TRUE(p.state.sessions.empty());
  EXPECT_FALSE(fs::exists(p.root() / "received.log"));

  // The project is still resolved first.
  auto req = p.request("");
  // The project root lies above wiki/, so it cannot be a linked folder. Getting this error for an
  // empty question proves the order: resolve first, then look at the question.
  req.linked_folder = p.root();
  out = navigate_wiki_until_cancelled(p.state, req, Clock::now() + std::chrono::seconds(5), nullptr);
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(out.error, "The linked folder is outside the Morvane project's wiki/");
}

// An empty argument gives a well-formed answer without hits, unlike an answer that lacks "matches"
// altogether; both appear in the table below.
Json find_answer(std::initializer_list<Json> matches) { return Json{{"matches", Json(matches)}}; }

TEST(WikiNavigator, ServerAnswersShapeTheRun) {
  const std::string long_page(12001, 'x');
  struct Case {
    std::string name;
    // Searches and greps take a list of answers, reads an object keyed by page path. A list may be
    // shorter than the number of calls: the three searches here are served from one or two
    // answers.
    Json canned;
    std::string error;                // empty: the run succeeds
    std::vector<std::string> tools;   // the trace, on success
    std::vector<std::string> pages;   // the pages read, on success
    bool server_kept;
  };
  Json pricing = {{"id", "sales/pricing"}, {"title", "Pricing"}, {"domain", "sales"}, {"section", "Plans"}, {"score", 0.9}};
  Json discounts = {{"id", "sales/discounts.md"}, {"score", 0.4}};
  // Has the best score of the three but lies outside wiki/sales, so the first case expects it not
  // to be read.
  Json outside = {{"id", "ops/oncall"}, {"score", 1.0}};
  // The pricing answer has no "path" and a title that is not text, the discounts answer names its
  // own path. Both forms must give a usable page.
  Json reads = {{"sales/pricing.md", {{"content", "price page"}, {"title", 5}}},
                {"sales/discounts.md", {{"path", "sales/discounts.md"}, {"content", "discount page"}}}};
  // A failed search, a failed read, closed output or an unreadable answer costs the server its
  // session. A refused grep or a page from outside the linked folder does not. The trace leaves
  // out a refused grep but lists one that found nothing.
  std::vector<Case> cases = {
      {"a server without wiki_grep gets no grep calls",
       {{"wiki_find", {find_answer({pricing, outside})}}, {"wiki_read", reads}},
       "", {"wiki_find", "wiki_find", "wiki_find", "wiki_read"}, {"sales/pricing.md"}, true},
      {"a rejected grep is not fatal and keeps the server",
       {{"wiki_find", {find_answer({pricing}), find_answer({discounts})}},
        {"wiki_grep", {Json{{"$error", "no grep here"}}}},
        {"wiki_read", reads}},
       "", {"wiki_find", "wiki_find", "wiki_find", "wiki_read", "wiki_read"},
       // The best new page of the alternative queries comes before the whole question's.
       {"sales/discounts.md", "sales/pricing.md"}, true},
      {"a grep that ends the server fails the run",
       {{"wiki_find", {find_answer({pricing})}}, {"wiki_grep", {Json{{"$exit", 0}}}}, {"wiki_read", reads}},
       "wiki_grep failed: Error reading MCP: Morvane MCP closed stdout", {}, {}, false},
      {"grep hits are read too",
       {{"wiki_find", {find_answer({})}},
        {"wiki_grep", {Json{{"matches", {Json{{"page_id", "sales/discounts"}, {"snippet", "30 percent"}}}}}}},
        {"wiki_read", reads}},
       "", {"wiki_find", "wiki_find", "wiki_find", "wiki_grep", "wiki_grep", "wiki_read"}, {"sales/discounts.md"}, true},
      {"no match at all reads nothing",
       {{"wiki_find", {Json{{"results", Json::array()}}}}, {"wiki_grep", {find_answer({})}}, {"wiki_read", reads}},
       "", {"wiki_find", "wiki_find", "wiki_find", "wiki_grep", "wiki_grep"}, {}, true},
      {"a failed search ends the server",
       {{"wiki_find", {Json{{"$error", "boom"}}}}, {"wiki_read", reads}},
       "wiki_find failed: MCP returned an error: boom", {}, {}, false},
      {"a tool error reading a page ends the server",
       {{"wiki_find", {find_answer({pricing})}}, {"wiki_read", Json::object()}},
       "wiki_read failed: MCP returned an error: unknown tool", {}, {}, false},
      {"a page read from outside the linked folder fails but keeps the server",
       {{"wiki_find", {find_answer({pricing})}},
        {"wiki_read", {{"sales/pricing.md", {{"path", "ops/oncall.md"}, {"content", "x"}}}}}},
       "Morvane returned a path outside the linked folder", {}, {}, true},
      {"an unreadable search answer ends the server",
       {{"wiki_find", {Json{{"$raw", {{"content", Json::array()}}}}}}, {"wiki_read", reads}},
       "MCP tool response without text content", {}, {}, false},
  };
  for (const auto& c : cases) {
    // A new Project for each case starts the script and the sessions afresh, so an ended server in
    // one case cannot affect the next.
    Project p("mcp_scripted", c.canned);
    // Ten words with two code-like tokens, getUserName and PO-2291. That gives three searches and,
    // when the server offers wiki_grep and accepts it, two greps.
    auto out = p.navigate("what does the getUserName call return for PO-2291 orders today");
    if (!c.error.empty()) {
      EXPECT_EQ(out.kind, Kind::Failed) << c.name;
      // Compared as a prefix, because more detail may follow the fixed part of an error text.
      EXPECT_EQ(out.error.substr(0, c.error.size()), c.error) << c.name << ": " << out.error;
    } else {
      ASSERT_EQ(out.kind, Kind::Navigated) << c.name << ": " << out.error;
      EXPECT_EQ(tools_of(out.result), c.tools) << c.name;
      EXPECT_EQ(paths_of(out.result), c.pages) << c.name;
    }
    EXPECT_EQ(p.server_pid() != 0, c.server_kept) << c.name;
  }
}

// The scripted server must speak the protocol as the official client does, or the cases
// above would test our client against a dialect of our own.
TEST(WikiNavigator, TheScriptedServerSatisfiesTheOfficialClient) {
  ASSERT_TRUE(node_program()) << "node is needed for these tests";
  Project p("mcp_scripted", {{"wiki_find", {find_answer({Json{{"id", "a"}}})}}, {"wiki_read", Json::object()}});
  // The script has to sit beside the node_modules link: Node looks for imported packages from the
  // script's own folder upwards.
  fs::copy_file(kFixtures / "mcp_scripted/sdk_client_check.mjs", p.root() / "check.mjs");
  std::string command = node_program()->string() + " '" + (p.root() / "check.mjs").string() + "' '" + p.root().string() + "'";
  // The status is zero only if the shell could run the script and the script itself ended with
  // zero.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(WikiNavigator, PagesAreCutAtTwelveThousandCharactersAndFallBackOnTheCandidate) {
  std::string whole, longer;
  // Each "é" takes two bytes in UTF-8, so this page is 24000 bytes but 12000 characters. It must
  // come back whole, which a limit counted in bytes would not allow.
  for (int i = 0; i < 12000; ++i) whole += "é";
  longer = whole + "x";
  Json pricing = {{"id", "sales/pricing"}, {"title", "Pricing"}, {"domain", "sales"}, {"section", "Plans"},
                  {"snippet", "40 euros"}, {"score", 0.9}};
  Json discounts = {{"id", "sales/discounts"}, {"title", "Discounts"}, {"score", 0.5}};
  Project p("mcp_scripted",
            {{"wiki_find", {find_answer({pricing, discounts})}},
             {"wiki_read",
              {{"sales/pricing.md", {{"content", whole}, {"title", 5}, {"domain", "other"}}},
               {"sales/discounts.md", {{"content", longer}, {"section", "Students"}}}}}});
  // Two words, no clause and no code-like token: this makes one search and no grep, which keeps
  // the log simple to match.
  auto out = p.navigate("standard plan");
  ASSERT_EQ(out.kind, Kind::Navigated) << out.error;
  ASSERT_EQ(out.result.pages.size(), 2u);
  const auto& a = out.result.pages[0];
  EXPECT_EQ(a.path, "sales/pricing.md");  // no "path" in the answer: the checked candidate path
  EXPECT_EQ(a.content, whole);
  EXPECT_FALSE(a.truncated);
  EXPECT_EQ(a.title, "Pricing");  // not a text in the answer: the candidate's
  // A text in the answer wins over the candidate's value, here "other" over "sales". The section
  // is missing from the answer, so "Plans" stays.
  EXPECT_EQ(a.domain, "other");
  EXPECT_EQ(a.section, "Plans");
  EXPECT_EQ(a.snippet, "40 euros");
  const auto& b = out.result.pages[1];
  // One character over the limit: the "x" is cut, the 12000 before it remain, and the page is
  // marked as truncated.
  EXPECT_EQ(b.content, whole);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.section, "Students");
  // The section a candidate has is passed on to the read.
  EXPECT_NE(p.received().find(R"("arguments":{"path":"sales/pricing.md","section":"Plans"})"), std::string::npos);
  // The brace straight after the path shows that no "section" key is sent for a candidate without
  // one, not even an empty or null one.
  EXPECT_NE(p.received().find(R"("arguments":{"path":"sales/discounts.md"})"), std::string::npos);
  // These are matches on raw text, so they also depend on the order in which the argument keys are
  // written: limit before query.
  EXPECT_NE(p.received().find(R"("arguments":{"limit":8,"query":"standard plan"})"), std::string::npos);
}

TEST(WikiNavigator, CancelAndDeadlineEndTheRunAndFreeTheLock) {
  // The server takes the search and gives no answer, so the run can end only by the flag or the
  // deadline.
  Project p("mcp_scripted", {{"wiki_find", {Json{{"$silent", true}}}}, {"wiki_read", Json::object()}});

  // While the run waits for another navigation's lock.
  {
    std::unique_lock held(p.state.mutex);
    // Set before the call, so the run has to notice it while the lock is out of reach. The next
    // call has no flag and must give up by its 200 ms limit.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(p.navigate("standard plan", "sig", std::chrono::seconds(60), &cancelled).kind, Kind::Cancelled);
    EXPECT_EQ(p.navigate("standard plan", "sig", std::chrono::milliseconds(200)).kind, Kind::TimedOut);
  }
  // Neither run got past the lock, so no server has been started yet.
  EXPECT_FALSE(fs::exists(p.root() / "received.log"));

  // While the run waits for a tool's answer.
  std::atomic<bool> cancelled{false};
  // Waits until the tool call shows up in the log, so the flag is raised while an answer is
  // awaited and not during the server's start.
  std::thread canceller([&] {
    while (!fs::exists(p.root() / "received.log") || p.received().find("tools/call") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancelled = true;
  });
  EXPECT_EQ(p.navigate("standard plan", "sig", std::chrono::seconds(60), &cancelled).kind, Kind::Cancelled);
  // The thread uses p and cancelled by reference, so it has to end before either goes away.
  canceller.join();
  EXPECT_EQ(p.server_pid(), 0);
  // The cancelled run left no session, so this one needs a new server within its half second. The
  // outcome must be TimedOut whether the limit falls in the start or in the search.
  EXPECT_EQ(p.navigate("standard plan", "sig", std::chrono::milliseconds(500)).kind, Kind::TimedOut);

  // Taking the lock proves that the ended runs gave it back. It is released at once, because a
  // mutex must not be destroyed while locked.
  ASSERT_TRUE(p.state.mutex.try_lock());
  p.state.mutex.unlock();
  // A server left with a request half-way is ended, never reused.
  EXPECT_EQ(p.server_pid(), 0);
}

}  // namespace
}  // namespace parlova
