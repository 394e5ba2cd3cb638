/*
 * Makes the recording folders available as commands. Each handler reads its arguments, has the
 * storage layer do the work on the shared Db, and answers with JSON, or with null where there is
 * nothing to report. Changes run inside Db::with on the connection it provides, while the listing
 * hands the Db itself to folder_list_locked. Arguments are read before the database is entered, so
 * a bad one fails with nothing changed.
 */
#include "folders.h"

#include "commands/command.h"
#include "storage/database.h"

namespace parlova {
namespace {

Json folder_create(Invocation& inv) {
  auto name = inv.arg<std::string>("name");
  auto parent = inv.opt<std::string>("parentId");
  auto color = inv.opt<std::string>("color");
  auto project = inv.opt<std::string>("knowledgeProjectId");
  auto& db = inv.state<Db>();
  return to_json(db.with([&](sqlite3* c) { return create_folder(c, name, parent, color, project); }));
}

// folder_list_locked takes the Db rather than a connection, so it is called outside Db::with. Its
// order is kept in the reply.
Json folder_list(Invocation& inv) {
  Json out = Json::array();
  for (const auto& f : folder_list_locked(inv.state<Db>())) out.push_back(to_json(f));
  return out;
}

Json folder_rename(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto name = inv.arg<std::string>("name");
  inv.state<Db>().with([&](sqlite3* c) { rename_folder(c, id, name); });
  return nullptr;
}

// An absent color or project is passed on as nullopt, not skipped, so what absence means for the
// stored value is decided in update_folder_meta.
Json folder_update_meta(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto color = inv.opt<std::string>("color");
  auto project = inv.opt<std::string>("knowledgeProjectId");
  inv.state<Db>().with([&](sqlite3* c) { update_folder_meta(c, id, color, project); });
  return nullptr;
}

Json folder_move(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  // Without parentId the folder is moved with no parent given.
  auto parent = inv.opt<std::string>("parentId");
  inv.state<Db>().with([&](sqlite3* c) { move_folder(c, id, parent); });
  return nullptr;
}

Json folder_delete(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  inv.state<Db>().with([&](sqlite3* c) { delete_folder(c, id); });
  return nullptr;
}

// Moves several recordings in one call and replies with the result of assign_recordings_to_folder,
// where the other changes to existing folders reply null. An absent folderId is passed on as no
// folder.
Json recordings_move(Invocation& inv) {
  auto ids = inv.arg<std::vector<std::string>>("ids");
  auto folder = inv.opt<std::string>("folderId");
  return inv.state<Db>().with([&](sqlite3* c) { return assign_recordings_to_folder(c, ids, folder); });
}

}  // namespace

void register_folders_commands(CommandTable& table) {
  table.add("folder_create", Mode::Async, folder_create);
  table.add("folder_list", Mode::Async, folder_list);
  table.add("folder_rename", Mode::Async, folder_rename);
  table.add("folder_update_meta", Mode::Async, folder_update_meta);
  table.add("folder_move", Mode::Async, folder_move);
  table.add("folder_delete", Mode::Async, folder_delete);
  table.add("recordings_move", Mode::Async, recordings_move);
}

}  // namespace parlova
