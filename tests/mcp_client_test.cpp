#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "ai/wiki/mcp_client.h"
#include "ai/wiki/hits.h"
#include "ai/wiki/wiki_navigator.h"
#include "platform/process.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "support/test_core.h"

extern char** environ;

namespace parlova {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(PARLOVA_TESTS_DIR) / "fixtures";
const fs::path kNodeModules = fs::path(PARLOVA_TESTS_DIR).parent_path() / "frontend/node_modules";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie nobody reaps yet has ended all the same.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool wait_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A trusted copy of a companion project in a temporary folder. `server` is the fixture whose
// server.js becomes mcp/server.js; the SDK is reached through a node_modules link.
class Project {
 public:
  explicit Project(const std::string& server, const std::string& mode = "normal") {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("parlova-mcp-" + std::to_string(rd()));
    fs::create_directories(base_);
    base_ = fs::canonical(base_);
    root_ = base_ / "proj";
    fs::copy(kFixtures / "morvane_project", root_, fs::copy_options::recursive);
    if (server != "morvane_project") {
      fs::copy_file(kFixtures / server / "server.js", root_ / "mcp/server.js", fs::copy_options::overwrite_existing);
    }
    fs::create_directory_symlink(kNodeModules, root_ / "node_modules");
    std::ofstream(root_ / "mode") << mode;
    store_ = base_ / "settings/wikiTrust.json";
    trust_wiki_project(paths(), store_);
  }
  ~Project() { fs::remove_all(base_); }
  WikiProjectPaths paths(const std::string& linked = "wiki") const { return resolve_wiki_project(root_ / linked); }
  const fs::path& root() const { return root_; }
  const fs::path& store() const { return store_; }
  std::string received() const { return read_file(root_ / "received.log"); }

 private:
  fs::path base_, root_, store_;
};

std::string start_error(const Project& p) {
  try {
    start_mcp_connection(p.paths(), p.store());
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string call_error(McpConnection& c, std::atomic<std::uint64_t>& ids, const std::string& tool,
                       const Json& args = Json::object(), const std::atomic<bool>* cancelled = nullptr) {
  try {
    parse_mcp_tool_result(mcp_call_tool(c, ids, tool, args, cancelled));
    return "";
  } catch (const McpError& e) {
    return e.what();
  }
}

TEST(McpClient, SearchesTheFixtureWikiThroughTheOfficialSdkServer) {
  ASSERT_TRUE(node_program()) << "node is needed for these tests";
  Project p("morvane_project");
  auto paths = p.paths("wiki/sales");
  auto conn = start_mcp_connection(paths, p.store());
  std::atomic<std::uint64_t> ids{0};

  auto found = parse_mcp_tool_result(mcp_call_tool(*conn, ids, "wiki_find", {{"query", "standard plan"}}));
  std::vector<std::string> pages;
  for (const auto& m : found["matches"]) pages.push_back(check_page_path(m["id"].get<std::string>(), paths));
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"sales/discounts.md", "sales/pricing.md"}));
  // The server sees only the variables we hand it.
  for (const auto& name : found["env"]) {
    const auto text = name.get<std::string>();
    static const std::vector<std::string> allowed = {
        "HOME",       "LANG",       "MORVANE_PROJECT_DIR", "PATH",         "TMPDIR",          "http_proxy",
        "https_proxy", "no_proxy",  "all_proxy",           "HTTP_PROXY",   "HTTPS_PROXY",     "NO_PROXY",
        "ALL_PROXY",  "NODE_PATH",  "NODE_OPTIONS",        "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"};
    const bool xdg_home = text.rfind("XDG_", 0) == 0 && text.size() > 9 && text.substr(text.size() - 5) == "_HOME";
    EXPECT_TRUE(xdg_home || std::find(allowed.begin(), allowed.end(), text) != allowed.end()) << name;
  }

  auto page = parse_mcp_tool_result(mcp_call_tool(*conn, ids, "wiki_read", {{"path", "sales/pricing.md"}}));
  EXPECT_NE(page["content"].get<std::string>().find("40 euros"), std::string::npos);
  auto grep = parse_mcp_tool_result(mcp_call_tool(*conn, ids, "wiki_grep", {{"pattern", "fifteen"}}));
  ASSERT_EQ(grep["matches"].size(), 1u);
  EXPECT_EQ(grep["matches"][0]["page_id"], "ops/oncall");
  EXPECT_EQ(ids.load(), 3u);

  // The SDK's own error result for a page it does not have.
  EXPECT_EQ(call_error(*conn, ids, "wiki_read", {{"path", "nope.md"}}), "The Morvane tool returned an error");
  // Names outside the allowed six are refused before anything is sent or numbered.
  EXPECT_EQ(call_error(*conn, ids, "WIKI_FIND"), "Herramienta MCP fuera de allowlist");
  EXPECT_EQ(call_error(*conn, ids, "shell_exec"), "Herramienta MCP fuera de allowlist");
  EXPECT_EQ(ids.load(), 4u);
  EXPECT_TRUE(mcp_connection_alive(*conn));

  int pid = conn->child->pid();
  conn.reset();
  EXPECT_TRUE(wait_gone(pid));
}

// What the server gets of our environment: what Node.js, the user's network and the XDG
// folders need, and the project's folder; never the program's own secrets.
TEST(McpClient, TheServerGetsWhatItNeedsToStartAndNoSecrets) {
  const std::vector<std::string> passed = {
      "PATH=/usr/local/bin:/usr/bin",
      "HOME=/home/ana",
      "LANG=es_ES.UTF-8",
      "TMPDIR=/tmp/ana",
      "http_proxy=http://proxy:3128",
      "HTTPS_PROXY=http://proxy:3128",
      "https_proxy=http://proxy:3129",
      "no_proxy=localhost,127.0.0.1",
      "NO_PROXY=.corp",
      "all_proxy=socks5://proxy:1080",
      "ALL_PROXY=socks5://proxy:1081",
      "HTTP_PROXY=http://proxy:3130",
      "NODE_PATH=/opt/node/lib",
      "NODE_OPTIONS=--max-old-space-size=512",
      "XDG_CONFIG_HOME=/home/ana/.config",
      "XDG_DATA_HOME=/home/ana/.local/share",
      "XDG_CACHE_HOME=/home/ana/.cache",
      "XDG_STATE_HOME=/home/ana/.local/state",
      "XDG_RUNTIME_DIR=/run/user/1000",
      "XDG_DATA_DIRS=/usr/share",
      "XDG_CONFIG_DIRS=/etc/xdg",
  };
  // The program's own secrets, what the server has no use for, and entries that are no
  // variable at all.
  const std::vector<std::string> kept_out = {
      "PARLOVA_DEVICE_TOKEN=dt-secret",
      "TYPESAFE_API_KEY=ts-secret",
      "OPENAI_API_KEY=sk-secret",
      "ANTHROPIC_API_KEY=sk-ant-secret",
      "DEEPGRAM_API_KEY=dg-secret",
      "PARLOVA_API_BASE=https://cloud.example",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
      "LD_PRELOAD=/tmp/x.so",
      "XDG_SESSION_TYPE=wayland",
      "XDG_HOME=/x",
      "MORVANE_PROJECT_DIR=/somewhere/else",
      "NOEQUALSSIGN",
      "=nameless",
  };
  // Mixed as an environment mixes them, and a name again at the end: the first one counts.
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < std::max(passed.size(), kept_out.size()); ++i) {
    if (i < kept_out.size()) ours.push_back(kept_out[i]);
    if (i < passed.size()) ours.push_back(passed[i]);
  }
  ours.push_back("PATH=/second/path");
  auto expected = passed;
  expected.push_back("MORVANE_PROJECT_DIR=/work/proj");
  EXPECT_EQ(mcp_server_environment("/work/proj", ours), expected);
  EXPECT_EQ(mcp_server_environment("/work/proj", {}), std::vector<std::string>{"MORVANE_PROJECT_DIR=/work/proj"});
}

TEST(McpClient, AnUntrustedProjectRunsNothing) {
  Project p("mcp_scripted");
  fs::remove(p.store());
  auto error = start_error(p);
  EXPECT_NE(error.find("is not trusted yet"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(p.root() / "received.log"));
}

TEST(McpClient, HandshakeSkipsNoiseAndWritesSortedCompactLines) {
  Project p("mcp_scripted");
  std::atomic<std::uint64_t> ids{40};
  auto conn = start_mcp_connection(p.paths(), p.store(), nullptr, kMcpNoDeadline, &ids);
  auto echo = parse_mcp_tool_result(mcp_call_tool(*conn, ids, "wiki_find", {{"q", "x"}}));
  EXPECT_EQ(echo["id"], 42);
  EXPECT_EQ(echo["echo"], Json({{"q", "x"}}));
  EXPECT_EQ(call_error(*conn, ids, "wiki_read"), "MCP returned an error: page gone");
  EXPECT_EQ(call_error(*conn, ids, "wiki_tree"), "MCP response without result");
  EXPECT_EQ(p.received(),
            "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":"
            "{\"name\":\"parlova\",\"version\":\"" PARLOVA_VERSION "\"},\"protocolVersion\":\"2025-11-25\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n"
            "{\"id\":41,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n"
            "{\"id\":42,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"q\":\"x\"},"
            "\"name\":\"wiki_find\"}}\n"
            "{\"id\":43,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{},\"name\":"
            "\"wiki_read\"}}\n"
            "{\"id\":44,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{},\"name\":"
            "\"wiki_tree\"}}\n");
}

TEST(McpClient, StartFailuresEndTheServer) {
  struct Case {
    std::string mode, error;
  };
  std::vector<Case> cases = {
      {"exit-at-start", "MCP initialize: Error reading MCP: Morvane MCP closed stdout"},
      {"die-on-initialize", "MCP initialize: Error reading MCP: Morvane MCP closed stdout"},
      {"other-protocol", "The Morvane MCP server did not accept protocol 2025-11-25"},
      {"no-read", "The Morvane server does not expose the required tool wiki_read"},
  };
  for (const auto& c : cases) {
    Project p("mcp_scripted", c.mode);
    auto error = start_error(p);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.mode << ": " << error;
  }
  Project p("mcp_scripted", "die-on-initialize");
  auto error = start_error(p);
  EXPECT_NE(error.find("(exit code: 5)"), std::string::npos) << error;
}

TEST(McpClient, BrokenAnswersFailTheCallAndEndTheSession) {
  struct Case {
    std::string mode, error;
  };
  std::vector<Case> cases = {
      {"not-json", "Error reading MCP: "},
      {"cut", "Error reading MCP: "},
      {"slow", "Timeout esperando respuesta MCP"},
  };
  for (const auto& c : cases) {
    Project p("mcp_scripted", c.mode);
    auto conn = start_mcp_connection(p.paths(), p.store());
    // Short only where the wait itself is the case; a loaded machine may answer slowly.
    conn->request_timeout = std::chrono::milliseconds(c.mode == "slow" ? 500 : 10000);
    std::atomic<std::uint64_t> ids{0};
    auto error = call_error(*conn, ids, "wiki_find");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.mode << ": " << error;
    // Half a message may sit on either side: the connection is not used again.
    EXPECT_FALSE(mcp_connection_alive(*conn)) << c.mode;
    EXPECT_NE(call_error(*conn, ids, "wiki_find"), "") << c.mode;
  }
}

TEST(McpClient, ACancelledRequestStopsWaitingAndEndsTheSession) {
  Project p("mcp_scripted", "slow");
  auto conn = start_mcp_connection(p.paths(), p.store());
  std::atomic<std::uint64_t> ids{0};
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled = true;
  });
  EXPECT_EQ(call_error(*conn, ids, "wiki_find", Json::object(), &cancelled), "cancelled");
  canceller.join();
  EXPECT_FALSE(mcp_connection_alive(*conn));
}

TEST(McpClient, ResponseLinesUpToTwoMebibytesAreAccepted) {
  Project p("mcp_scripted", "big");
  auto conn = start_mcp_connection(p.paths(), p.store());
  std::atomic<std::uint64_t> ids{0};
  auto result = mcp_call_tool(*conn, ids, "wiki_find", {{"size", kMcpMaxLine}});
  EXPECT_GT(result["pad"].get<std::string>().size(), kMcpMaxLine - 100);
  EXPECT_EQ(call_error(*conn, ids, "wiki_find", {{"size", kMcpMaxLine + 1}}),
            "Error reading MCP: MCP response line exceeds size limit");
}

TEST(McpClient, ToolResultsAreReadFromTheirFirstTextItem) {
  struct Case {
    Json result;
    std::string error;  // empty: the answer is {"a":1}
  };
  auto text = [](const char* t) { return Json{{"type", "text"}, {"text", t}}; };
  std::vector<Case> cases = {
      {{{"content", {text("{\"a\":1}")}}}, ""},
      {{{"isError", false}, {"content", {Json{{"type", "image"}}, text("{\"a\":1}")}}}, ""},
      {{{"isError", true}, {"content", {text("{\"a\":1}")}}}, "The Morvane tool returned an error"},
      {{{"content", {text("not json"), text("{\"a\":1}")}}}, "The Morvane tool returned invalid JSON"},
      {{{"content", {Json{{"type", "text"}, {"text", 5}}}}}, "MCP tool response without text content"},
      {{{"content", Json::array()}}, "MCP tool response without text content"},
      {{{"content", "x"}}, "MCP tool response without text content"},
      {Json(nullptr), "MCP tool response without text content"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_mcp_tool_result(c.result), Json({{"a", 1}})) << c.result.dump();
      EXPECT_EQ(c.error, "") << c.result.dump();
    } catch (const McpError& e) {
      EXPECT_EQ(e.what(), c.error) << c.result.dump();
    }
  }
}

TEST(WikiNavigatorSessions, ReusesLiveServersAndKeepsAtMostThree) {
  Project p("mcp_scripted");
  for (const char* d : {"wiki/a", "wiki/b", "wiki/c", "wiki/d"}) fs::create_directories(p.root() / d);
  WikiNavigatorState state;
  std::lock_guard lock(state.mutex);
  auto& first = choose_wiki_connection(state.sessions, p.paths("wiki/a"), "sig1", p.store());
  int first_pid = first.child->pid();
  EXPECT_EQ(&choose_wiki_connection(state.sessions, p.paths("wiki/a"), "sig1", p.store()), &first);

  // Another signature: the project's files changed, so a new server replaces the old one.
  auto& second = choose_wiki_connection(state.sessions, p.paths("wiki/a"), "sig2", p.store());
  EXPECT_NE(second.child->pid(), first_pid);
  EXPECT_TRUE(wait_gone(first_pid));

  // A server that died is replaced too.
  int second_pid = second.child->pid();
  ::kill(second_pid, SIGKILL);
  ASSERT_TRUE(wait_gone(second_pid));
  while (mcp_connection_alive(second)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto& third = choose_wiki_connection(state.sessions, p.paths("wiki/a"), "sig2", p.store());
  EXPECT_TRUE(mcp_connection_alive(third));

  for (const char* d : {"wiki/b", "wiki/c", "wiki/d"}) choose_wiki_connection(state.sessions, p.paths(d), "s", p.store());
  EXPECT_EQ(state.sessions.size(), kMaxWikiSessions);
  EXPECT_TRUE(state.sessions.count(p.root() / "wiki/d"));
}

TEST(McpClient, ThePageGrantsTrustThroughACommand) {
  testing::TestCore core;
  Project p("mcp_scripted");
  auto paths = p.paths("wiki/sales");
  EXPECT_FALSE(wiki_project_trusted(paths, wiki_trust_store_path()));

  // What the page shows: only the folders inside a companion project, with what would run.
  std::string linked = (p.root() / "wiki/sales").string();
  core.app.state<Db>().with([&](sqlite3* c) {
    std::string sql = "INSERT INTO rag_projects VALUES ('p','P','#fff','','t','t');"
                      "INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at) VALUES "
                      "('f1','p','" + linked + "','watching','t','t'), ('f2','p','" + p.root().parent_path().string() +
                      "','watching','t','t');";
    ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  });
  auto status = core.invoke("wiki_trust_status", {{"projectId", "p"}});
  ASSERT_EQ(status.status, 200) << status.value;
  ASSERT_EQ(status.value.size(), 1u) << status.value;
  const auto& entry = status.value[0];
  EXPECT_EQ(entry["linkedFolder"], linked);
  EXPECT_EQ(entry["projectFolder"], p.root().string());
  EXPECT_EQ(entry["launcher"], (p.root() / "scripts/morvane/launch-plugin.mjs").string());
  EXPECT_EQ(entry["command"], node_program()->string() + " " + (p.root() / "scripts/morvane/launch-plugin.mjs").string() +
                                  " mcp/server.js");
  // The digest of the launcher, its folder and mcp/ as the fixtures hold them; it changes when they do.
  EXPECT_EQ(entry["fingerprint"], "e9ff81cd612c8af97d2534099da90738100015f6c3fe367ed6bafa685a8a4e4b");
  EXPECT_EQ(entry["trusted"], false);
  // A fingerprint other than the project's own trusts nothing.
  auto refused = core.invoke("wiki_trust_project", {{"linkedFolder", linked}, {"fingerprint", std::string(64, '0')}});
  EXPECT_NE(refused.status, 200);
  EXPECT_FALSE(wiki_project_trusted(paths, wiki_trust_store_path()));
  auto r = core.invoke("wiki_trust_project", {{"linkedFolder", (p.root() / "wiki/sales").string()}});
  EXPECT_EQ(r.status, 200) << r.value;
  EXPECT_TRUE(wiki_project_trusted(paths, wiki_trust_store_path()));
  EXPECT_NO_THROW(start_mcp_connection(paths, wiki_trust_store_path()));

  r = core.invoke("wiki_trust_project", {{"linkedFolder", p.root().string()}});
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.value, "The linked folder is outside the Morvane project's wiki/");
}

// Servers on the official SDK behave as the protocol lets them: they ask the client things
// (with ids of their own, from 0), answer with newer versions, page their tool lists, fail
// loudly at start and serve pages of any size. Each server also fails its tools when one of
// our request ids repeats within the session.
TEST(McpClient, WorksWithWhatSdkServersDo) {
  ASSERT_TRUE(node_program()) << "node is needed for these tests";
  struct Case {
    std::string mode;
    std::vector<std::string> errors;  // all found in the failure's text; empty: it succeeds
    std::vector<std::string> pages;   // read, in order
    std::size_t skipped = 0;
  };
  const std::vector<std::string> both = {"sales/discounts.md", "sales/pricing.md"};
  std::vector<Case> cases = {
      {"requests", {}, both},
      {"v2025-06-18", {}, both},
      {"v2025-11-25", {}, both},
      {"v1999-01-01", {"The Morvane MCP server did not accept protocol 2025-11-25"}, {}},
      {"paged", {}, both},
      {"crash",
       {"MCP initialize: Error reading MCP: Morvane MCP closed stdout (exit code: 1); the server said: ",
        "Cannot find module", "missing-helper.js"},
       {}},
      {"oversized", {}, {"sales/discounts.md"}, 1},
  };
  for (const auto& c : cases) {
    Project p("mcp_sdk_peers", c.mode);
    WikiNavigatorState state;
    state.trust_store = p.store();
    WikiNavRequest req;
    req.linked_folder = p.root() / "wiki/sales";
    req.signature = "sig";
    req.question = "standard plan discounts";
    auto out = navigate_wiki_until_cancelled(state, req, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                             nullptr);
    if (c.errors.empty()) {
      ASSERT_EQ(out.kind, WikiNavOutcome::Kind::Navigated) << c.mode << ": " << out.error;
      std::vector<std::string> read;
      for (const auto& page : out.result.pages) read.push_back(page.path);
      EXPECT_EQ(read, c.pages) << c.mode;
      std::size_t skipped = 0;
      for (const auto& step : out.result.trace) {
        if (!step.skipped) continue;
        ++skipped;
        EXPECT_EQ(step.tool, "wiki_read");
        EXPECT_EQ(step.input, "sales/pricing.md");
        EXPECT_EQ(*step.skipped, "Error reading MCP: MCP response line exceeds size limit");
      }
      EXPECT_EQ(skipped, c.skipped) << c.mode;
      if (c.mode.rfind("v", 0) == 0) {
        EXPECT_EQ(state.sessions.begin()->second.connection->protocol_version, c.mode.substr(1));
      }
    } else {
      ASSERT_EQ(out.kind, WikiNavOutcome::Kind::Failed) << c.mode;
      for (const auto& e : c.errors) EXPECT_NE(out.error.find(e), std::string::npos) << c.mode << ": " << out.error;
    }
    std::lock_guard lock(state.mutex);
    state.sessions.clear();
  }
}

TEST(McpClient, TrustCoversTheServerBesideTheLauncher) {
  Project p("mcp_scripted");
  auto paths = p.paths();
  EXPECT_TRUE(wiki_project_trusted(paths, p.store()));
  auto shown = wiki_fingerprint(paths);
  EXPECT_EQ(short_fingerprint(shown).size(), 19u);
  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  std::vector<Change> changes = {
      {"mcp/server.js", [&] { std::ofstream(p.root() / "mcp/server.js", std::ios::app) << "\n// changed\n"; }},
      {"a new file in mcp/", [&] { std::ofstream(p.root() / "mcp/helper.js") << "export {}\n"; }},
      {"a file beside the launcher", [&] { std::ofstream(p.root() / "scripts/morvane/util.mjs") << "x\n"; }},
  };
  for (const auto& change : changes) {
    change.apply();
    EXPECT_FALSE(wiki_project_trusted(paths, p.store())) << change.what;
    EXPECT_THROW(start_mcp_connection(paths, p.store()), WikiError) << change.what;
    // What the user was shown before the change is not what gets trusted.
    EXPECT_THROW(trust_wiki_project(paths, p.store(), shown), WikiError) << change.what;
    shown = wiki_fingerprint(paths);
    trust_wiki_project(paths, p.store(), shown);
    EXPECT_TRUE(wiki_project_trusted(paths, p.store())) << change.what;
  }
  // Pages of the wiki are not code: editing them keeps the trust.
  std::ofstream(p.root() / "wiki/sales/pricing.md", std::ios::app) << "more\n";
  EXPECT_TRUE(wiki_project_trusted(paths, p.store()));
}

// Run by the next test in a child copy of this program: holds a server and waits to be killed.
TEST(McpClientHelper, DISABLED_HoldServer) {
  const char* root = std::getenv("PARLOVA_TEST_MORVANE_ROOT");
  ASSERT_NE(root, nullptr);
  auto paths = resolve_wiki_project(fs::path(root) / "wiki");
  auto conn = start_mcp_connection(paths, std::getenv("PARLOVA_TEST_MORVANE_STORE"));
  std::ofstream(fs::path(root) / "server.pid") << conn->child->pid();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Run by the next test in a child copy of this program, whose PATH holds no node at first:
// the lookup fails, then node is put on PATH, as an install while the program runs would.
TEST(McpClientHelper, DISABLED_NodeInstalledLater) {
  const char* real_node = std::getenv("PARLOVA_TEST_NODE");
  const char* path = std::getenv("PATH");
  ASSERT_NE(real_node, nullptr);
  ASSERT_NE(path, nullptr);
  Project p("mcp_scripted");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start_error(p), "Could not start Morvane MCP with Node: node was not found on PATH");
  EXPECT_EQ(node_program(), std::nullopt);
  fs::create_symlink(real_node, fs::path(path) / "node");
  EXPECT_EQ(node_program(), fs::canonical(real_node));
  auto conn = start_mcp_connection(p.paths(), p.store());
  EXPECT_GT(conn->child->pid(), 0);
  // Once found, the path is kept.
  fs::remove(fs::path(path) / "node");
  EXPECT_EQ(node_program(), fs::canonical(real_node));
}

TEST(McpClient, NodeInstalledAfterTheStartIsFound) {
  auto node = platform::find_program("node");
  ASSERT_TRUE(node) << "node is needed for this test";
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("parlova-no-node-" + std::to_string(rd()));
  fs::create_directories(dir / "bin");
  std::string filter = "--gtest_filter=McpClientHelper.DISABLED_NodeInstalledLater";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), filter.data(), also.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("PATH=", 0) != 0) env_s.emplace_back(*e);
  }
  env_s.push_back("PATH=" + (dir / "bin").string());
  env_s.push_back("PARLOVA_TEST_NODE=" + node->string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = (dir / "helper.log").string();
  posix_spawn_file_actions_t out;
  posix_spawn_file_actions_init(&out);
  posix_spawn_file_actions_addopen(&out, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t helper = 0;
  int rc = ::posix_spawn(&helper, self.c_str(), &out, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&out);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ::waitpid(helper, &status, 0);
  const std::string said = read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
  fs::remove_all(dir);
}

TEST(McpClient, KillingTheProgramEndsTheServer) {
  Project p("mcp_scripted");
  std::string filter = "--gtest_filter=McpClientHelper.DISABLED_HoldServer";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), filter.data(), also.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("PARLOVA_TEST_MORVANE_ROOT=" + p.root().string());
  env_s.push_back("PARLOVA_TEST_MORVANE_STORE=" + p.store().string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t helper = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&helper, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(rc, 0);

  auto pid_file = p.root() / "server.pid";
  for (int i = 0; i < 1500 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int server = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(server, 0);
  EXPECT_FALSE(process_gone(server));
  ::kill(helper, SIGKILL);
  int status;
  ::waitpid(helper, &status, 0);
  EXPECT_TRUE(wait_gone(server));
}

}  // namespace
}  // namespace parlova
