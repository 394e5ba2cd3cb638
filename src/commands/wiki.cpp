// The page's side of the trust gate in front of a companion project's server: what would
// run (project folder, launcher, command line, fingerprint) and the user's consent to it.
#include "ai/wiki/mcp_client.h"
#include "ai/wiki/project.h"
#include "commands/command.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "kb/store.h"

namespace parlova {
namespace {

Json trust_entry(const std::string& linked, const WikiProjectPaths& paths, const std::filesystem::path& store) {
  const auto& node = node_program();
  const std::string command = wiki_server_command_line(paths, node ? *node : std::filesystem::path("node"));
  auto fingerprint = wiki_fingerprint(paths);
  Json j = Json::object();
  j["linkedFolder"] = linked;
  j["projectFolder"] = strip_verbatim_prefix(paths.root).string();
  j["launcher"] = strip_verbatim_prefix(paths.launcher).string();
  j["command"] = command;
  j["fingerprint"] = fingerprint;
  j["shortFingerprint"] = short_fingerprint(fingerprint);
  j["trusted"] = wiki_project_trusted(paths, store);
  return j;
}

// The companion wikis among a knowledge project's linked folders, each with its trust.
// Folders that are not inside a companion project are plain document folders: left out.
Json wiki_trust_status(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto folders = inv.state<Db>().with([&](sqlite3* c) { return kb::list_project_linked_folders(c, project); });
  Json out = Json::array();
  auto store = wiki_trust_store_path();
  for (const auto& f : folders) {
    WikiProjectPaths paths;
    try {
      paths = resolve_wiki_project(f.path);
    } catch (const WikiError&) {
      continue;
    }
    try {
      out.push_back(trust_entry(f.path, paths, store));
    } catch (const WikiError&) {
      continue;  // the launcher went away since the resolution; nothing to ask about
    }
  }
  return out;
}

// The user's consent to run a companion project's own scripts, given once per fingerprint.
// With "fingerprint" (the one the dialog showed), a project that changed since is refused.
Json wiki_trust_project(Invocation& inv) {
  auto linked = inv.arg<std::string>("linkedFolder");
  auto shown = inv.opt<std::string>("fingerprint").value_or("");
  try {
    auto paths = resolve_wiki_project(linked);
    ensure_app_data_dir();
    trust_wiki_project(paths, wiki_trust_store_path(), shown);
  } catch (const WikiError& e) {
    fail(e.what());
  }
  return nullptr;
}

}  // namespace

void register_wiki_commands(CommandTable& table) {
  table.add("wiki_trust_project", Mode::Async, wiki_trust_project);
  table.add("wiki_trust_status", Mode::Async, wiki_trust_status);
}

}  // namespace parlova
