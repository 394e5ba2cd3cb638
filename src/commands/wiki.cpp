#include "ai/wiki_project.h"
#include "commands/command.h"
#include "commands/config.h"

namespace parlova {
namespace {

// The user's consent to run a companion project's own scripts, given once per launcher.
Json wiki_trust_project(Invocation& inv) {
  auto linked = inv.arg<std::string>("linkedFolder");
  try {
    auto paths = resolve_wiki_project(linked);
    ensure_app_data_dir();
    trust_wiki_project(paths, wiki_trust_store_path());
  } catch (const WikiError& e) {
    fail(e.what());
  }
  return nullptr;
}

}  // namespace

void register_wiki_commands(CommandTable& table) { table.add("wiki_trust_project", Mode::Async, wiki_trust_project); }

}  // namespace parlova
