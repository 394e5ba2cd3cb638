// The linked-folder commands: thin adapters over the folder sync, each holding the sync lock
// for its whole work and announcing the project's folders as changed once it succeeded.
#include <cstdio>
#include <optional>

#include "commands/command.h"
#include "storage/database.h"
#include "kb/linked_errors.h"
#include "kb/linked_sync.h"
#include "rag.h"
#include "rag_folders.h"

namespace parlova {
namespace {

// Runs one linked-folder command: a failure reaches the page with the code it words it by
// (and the path as it was typed), and its own text reaches the log.
template <class F>
auto worded(const char* what, const std::optional<std::string>& typed, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const CommandError& e) {
    std::fprintf(stderr, "[rag folders] %s failed: %s\n", what, e.what());
    if (e.value().is_object()) throw;
    throw CommandError(e.what(), kb::linked_folder_error(e.what(), typed));
  }
}

Json rag_link_folder(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto directory = inv.arg<std::string>("directoryPath");
  auto& service = inv.state<RagFolderService>();
  auto& db = inv.state<Db>();
  auto& engine = inv.state<RagEngine>();
  auto folder = worded("link", directory, [&] {
    return with_folder_sync(service, [&] {
      auto options = folder_sync_options(service);
      auto linked = kb::link_linked_folder(db, engine, project, directory, options);
      service.last_sync_end = std::chrono::steady_clock::now();
      return linked;
    });
  });
  emit_folders_changed(inv.app(), folder.project_id);
  return kb::linked_folder_json(folder);
}

Json rag_unlink_folder(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto& service = inv.state<RagFolderService>();
  auto& db = inv.state<Db>();
  auto project = worded("unlink", std::nullopt, [&] {
    return with_folder_sync(service, [&] {
      auto project_id = kb::db_linked_folder_project_id(db, id);
      kb::unlink_linked_folder(db, id);
      service.failed_extractions.keep_only(id, {});
      return project_id;
    });
  });
  emit_folders_changed(inv.app(), project);
  return nullptr;
}

Json rag_sync_folder(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto& service = inv.state<RagFolderService>();
  auto& db = inv.state<Db>();
  auto& engine = inv.state<RagEngine>();
  auto folder = worded("sync", std::nullopt, [&] {
    return with_folder_sync(service, [&] {
      kb::db_linked_folder_project_id(db, id);
      auto options = folder_sync_options(service);
      auto synced = kb::sync_linked_folder(db, engine, id, options).folder;
      service.last_sync_end = std::chrono::steady_clock::now();
      return synced;
    });
  });
  emit_folders_changed(inv.app(), folder.project_id);
  return kb::linked_folder_json(folder);
}

}  // namespace

void register_rag_folder_commands(CommandTable& table) {
  table.add("rag_link_folder", Mode::Async, rag_link_folder);
  table.add("rag_unlink_folder", Mode::Async, rag_unlink_folder);
  table.add("rag_sync_folder", Mode::Async, rag_sync_folder);
}

}  // namespace parlova
