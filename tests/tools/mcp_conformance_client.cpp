// The wiki client under the MCP conformance suite: `mcp_conformance_client <server-url>`.
// It builds a throw-away companion project whose server is the SDK bridge to that address,
// trusts it, starts it through the real client and does what the scenario named in
// MCP_CONFORMANCE_SCENARIO asks of a client. Exit 0 when the client got through.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ai/wiki/mcp_client.h"
#include "ai/wiki/project.h"

namespace fs = std::filesystem;
using namespace parlova;

namespace {

fs::path make_project(const std::string& url) {
  std::random_device rd;
  fs::path base = fs::temp_directory_path() / ("parlova-conformance-" + std::to_string(rd()));
  fs::path root = base / "proj";
  fs::create_directories(root / "wiki");
  fs::create_directories(root / "mcp");
  fs::create_directories(root / "scripts/morvane");
  std::ofstream(root / ".substrate.json") << "{}\n";
  fs::path fixtures = PARLOVA_TEST_FIXTURES;
  fs::copy_file(fixtures / "morvane_project/scripts/morvane/launch-plugin.mjs", root / "scripts/morvane/launch-plugin.mjs");
  fs::copy_file(fixtures / "mcp_http_bridge/server.js", root / "mcp/server.js");
  fs::create_directory_symlink(PARLOVA_FRONTEND_NODE_MODULES, root / "node_modules");
  std::ofstream(root / "bridge-url") << url << "\n";
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client <server-url>\n");
    return 2;
  }
  const char* env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::string scenario = env ? env : "";
  fs::path base = make_project(argv[1]);
  int rc = 0;
  try {
    auto paths = resolve_wiki_project(base / "proj/wiki");
    trust_wiki_project(paths, base / "wikiTrust.json");
    std::atomic<std::uint64_t> ids{0};
    auto conn = start_mcp_connection(paths, base / "wikiTrust.json", nullptr, kMcpNoDeadline, &ids, {});
    std::printf("negotiated %s; tools:", conn->protocol_version.c_str());
    for (const auto& t : conn->tools) std::printf(" %s", t.c_str());
    std::printf("\n");
    if (scenario == "tools_call") {
      // The wiki's own calls are limited to its tools; the suite's tool is called as such.
      for (const auto& t : conn->tools) {
        Json result = mcp_request(*conn, ids.fetch_add(1) + 1, "tools/call",
                                  {{"arguments", {{"a", 5}, {"b", 3}}}, {"name", t}});
        std::printf("%s: %s\n", t.c_str(), result.dump().c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
