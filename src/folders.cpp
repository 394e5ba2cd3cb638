/*
 * Keeps the tree of folders in SQLite, each row naming its parent, and files recordings into it
 * through recordings.folder_id. Writers check the name and the ids of folders first, because an
 * UPDATE that matches no row would otherwise pass silently. Reads of whole folders go through
 * list_folders(), which also hides links to knowledge projects that no longer exist.
 * ensure_folders_schema() has to run before the rest, and needs the recordings table to be there
 * already.
 */
#include "folders.h"

#include "storage/database.h"
#include "util/text_util.h"
#include "util/time_text.h"
#include "util/uuid.h"

namespace parlova {

Json to_json(const Folder& f) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["parentId"] = opt(f.parent_id);
  j["color"] = opt(f.color);
  j["knowledgeProjectId"] = opt(f.knowledge_project_id);
  j["position"] = f.position;
  j["createdAt"] = f.created_at;
  return j;
}

void ensure_folders_schema(sqlite3* conn) {
  exec_sql(conn,
           "CREATE TABLE IF NOT EXISTS folders ("
           "id TEXT PRIMARY KEY, "
           "name TEXT NOT NULL, "
           "parent_id TEXT, "
           "color TEXT, "
           "knowledge_project_id TEXT, "
           "position INTEGER NOT NULL DEFAULT 0, "
           "created_at TEXT NOT NULL);"
           "CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_id);");
  bool found = false;
  {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the columns are searched first; column 1 of
    // table_info is the name. The block ends the statement before the table is altered.
    Stmt info(conn, "PRAGMA table_info(recordings)");
    while (!found && info.step()) {
      try {
        found = info.text(1) == "folder_id";
      } catch (const CommandError&) {
      }
    }
  }
  if (!found) exec_sql(conn, "ALTER TABLE recordings ADD COLUMN folder_id TEXT;");
  exec_sql(conn, "CREATE INDEX IF NOT EXISTS idx_recordings_folder ON recordings(folder_id);");
}

std::string normalize_folder_name(const std::string& name) {
  // Checked first, since trimming and counting code points need well-formed text.
  if (!is_valid_utf8(name)) fail("folder name is not valid UTF-8");
  auto trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) fail("folder name cannot be empty");
  // A longer name is cut, not refused: 100 code points become the first 80, never splitting a
  // character's bytes.
  return std::string(first_code_points(trimmed, 80));
}

namespace {

// The indexes follow the column order of the SELECT in list_folders(); change both together.
Folder folder_from_row(const Stmt& row) {
  Folder f;
  f.id = row.text(0);
  f.name = row.text(1);
  f.parent_id = row.opt_text(2);
  f.color = row.opt_text(3);
  f.knowledge_project_id = row.opt_text(4);
  f.position = row.integer(5);
  f.created_at = row.text(6);
  return f;
}

// Asked before rag_projects is named in a query, because a statement naming a missing table cannot
// be prepared. A failed probe counts as no table.
bool has_rag_projects(sqlite3* conn) {
  try {
    Stmt probe(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    probe.bind(1, "rag_projects");
    return probe.step();
  } catch (const CommandError&) {
    return false;
  }
}

// The parent of a folder; nothing for a top-level folder or for an id with no row.
std::optional<std::string> parent_of(sqlite3* conn, const std::string& id, bool& found) {
  Stmt q(conn, "SELECT parent_id FROM folders WHERE id = ?1");
  q.bind(1, id);
  found = q.step();
  if (!found) return std::nullopt;
  return q.opt_text(0);
}

}  // namespace

std::vector<Folder> list_folders(sqlite3* conn) {
  // Only the value read is replaced by NULL; the stored id stays, so the link shows again if a
  // project with that id comes back. Without the table every link reads as absent.
  std::string knowledge = has_rag_projects(conn)
                              ? "CASE WHEN knowledge_project_id IN (SELECT id FROM rag_projects) "
                                "THEN knowledge_project_id ELSE NULL END"
                              : "NULL";
  Stmt q(conn, "SELECT id, name, parent_id, color, " + knowledge +
                   ", position, created_at FROM folders ORDER BY position, name COLLATE NOCASE, created_at");
  std::vector<Folder> out;
  while (q.step()) out.push_back(folder_from_row(q));
  return out;
}

// Searches the full list rather than querying one row, so the folder gets the same treatment of
// its knowledge project as in list_folders().
std::optional<Folder> find_folder(sqlite3* conn, const std::string& id) {
  for (auto& f : list_folders(conn)) {
    if (f.id == id) return std::move(f);
  }
  return std::nullopt;
}

void require_folder(sqlite3* conn, const std::string& id) {
  Stmt q(conn, "SELECT 1 FROM folders WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) fail("folder not found: " + id);
}

std::int64_t next_folder_position(sqlite3* conn, const std::optional<std::string>& parent_id) {
  // IS also matches NULL, so top-level folders are counted together; with = they would never
  // match. Siblings at 0, 1 and 4 give 5, and no siblings give 0. The aggregate yields one row
  // even then.
  Stmt q(conn, "SELECT COALESCE(MAX(position) + 1, 0) FROM folders WHERE parent_id IS ?1");
  q.bind(1, parent_id);
  q.step();
  return q.integer(0);
}

Folder create_folder(sqlite3* conn, const std::string& name, const std::optional<std::string>& parent_id,
                     const std::optional<std::string>& color, const std::optional<std::string>& knowledge_project_id) {
  Folder f;
  f.name = normalize_folder_name(name);
  if (parent_id) require_folder(conn, *parent_id);
  f.id = new_uuid_v4();
  f.parent_id = parent_id;
  f.color = color;
  f.knowledge_project_id = knowledge_project_id;
  // The new folder goes after its siblings. The knowledge project id is stored unchecked, since
  // list_folders() filters it on reading.
  f.position = next_folder_position(conn, parent_id);
  f.created_at = now_rfc3339();
  Stmt q(conn,
         "INSERT INTO folders(id, name, parent_id, color, knowledge_project_id, position, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  q.bind(1, f.id).bind(2, f.name).bind(3, f.parent_id).bind(4, f.color).bind(5, f.knowledge_project_id);
  q.bind(6, f.position).bind(7, f.created_at);
  q.run();
  return f;
}

void rename_folder(sqlite3* conn, const std::string& id, const std::string& name) {
  auto clean = normalize_folder_name(name);
  require_folder(conn, id);
  Stmt q(conn, "UPDATE folders SET name = ?1 WHERE id = ?2");
  q.bind(1, clean).bind(2, id).run();
}

// Replaces both values at once: an absent one clears what was stored, so a caller changing only
// the color has to pass the current project id too.
void update_folder_meta(sqlite3* conn, const std::string& id, const std::optional<std::string>& color,
                        const std::optional<std::string>& knowledge_project_id) {
  require_folder(conn, id);
  Stmt q(conn, "UPDATE folders SET color = ?1, knowledge_project_id = ?2 WHERE id = ?3");
  q.bind(1, color).bind(2, knowledge_project_id).bind(3, id).run();
}

void move_folder(sqlite3* conn, const std::string& id, const std::optional<std::string>& new_parent_id) {
  require_folder(conn, id);
  if (new_parent_id) {
    require_folder(conn, *new_parent_id);
    // Walk up from the new parent; meeting the folder itself would make a cycle. The step
    // limit bounds the walk on a tree that already holds one.
    std::optional<std::string> current = new_parent_id;
    int steps = 0;
    while (current) {
      // The first round compares the new parent itself, which catches a move into itself. With A
      // holding B and B holding C, moving A under C visits C, B, then A and fails.
      if (*current == id) fail("cannot move a folder into itself or its descendants");
      if (++steps > 10000) fail("folder tree is corrupt");
      bool found = false;
      // A parent id with no row ends the walk just as the top level does.
      current = parent_of(conn, *current, found);
    }
  }
  // The folder lands last among its new siblings. A move within the same parent counts its own
  // position too: the first of 0, 1, 2 goes to 3.
  auto position = next_folder_position(conn, new_parent_id);
  Stmt q(conn, "UPDATE folders SET parent_id = ?1, position = ?2 WHERE id = ?3");
  q.bind(1, new_parent_id).bind(2, position).bind(3, id).run();
}

void delete_folder(sqlite3* conn, const std::string& id) {
  bool found = false;
  // Read before anything changes, as it is where the contents go. For a top-level folder it is
  // empty, so children become top-level and recordings end up in no folder.
  auto parent = parent_of(conn, id, found);
  if (!found) fail("folder not found: " + id);
  // The three statements take effect together, so no child or recording is left pointing at a
  // deleted folder. Moved children keep their positions; where these tie with new siblings,
  // list_folders() orders by name.
  Transaction tx(conn, "BEGIN DEFERRED");
  {
    Stmt q(conn, "UPDATE folders SET parent_id = ?1 WHERE parent_id = ?2");
    q.bind(1, parent).bind(2, id).run();
  }
  {
    Stmt q(conn, "UPDATE recordings SET folder_id = ?1 WHERE folder_id = ?2");
    q.bind(1, parent).bind(2, id).run();
  }
  {
    Stmt q(conn, "DELETE FROM folders WHERE id = ?1");
    q.bind(1, id).run();
  }
  tx.commit();
}

std::uint64_t assign_recordings_to_folder(sqlite3* conn, const std::vector<std::string>& recording_ids,
                                          const std::optional<std::string>& folder_id) {
  // Without a folder id the recordings are taken out of their folder, and there is nothing to look
  // up.
  if (folder_id) require_folder(conn, *folder_id);
  Transaction tx(conn);
  std::uint64_t changed = 0;
  for (const auto& rid : recording_ids) {
    Stmt q(conn, "UPDATE recordings SET folder_id = ?1 WHERE id = ?2");
    q.bind(1, folder_id).bind(2, rid).run();
    // Counts matched rows, even those already in the folder, while an unknown id adds 0: the ids
    // a, a and one with no row give 2.
    changed += static_cast<std::uint64_t>(sqlite3_changes(conn));
  }
  tx.commit();
  return changed;
}

std::string folder_path_names(const std::vector<Folder>& folders, const std::string& id) {
  auto find = [&](const std::string& wanted) -> const Folder* {
    for (const auto& f : folders) {
      if (f.id == wanted) return &f;
    }
    return nullptr;
  };
  const Folder* current = find(id);
  if (!current) return "";
  std::vector<const std::string*> names;
  while (current) {
    names.push_back(&current->name);
    // The limit on names ends the walk on a list whose parents form a cycle. A parent missing from
    // the list ends it as well, so the path then starts at the topmost folder found.
    if (names.size() >= 1001 || !current->parent_id) break;
    current = find(*current->parent_id);
  }
  std::string out;
  // Names were collected from the folder upwards, so they are joined in reverse.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += "/";
    out += **it;
  }
  return out;
}

bool folder_exists_locked(Db& db, const std::string& id) {
  return db.with([&](sqlite3* c) { return find_folder(c, id).has_value(); });
}

std::vector<Folder> folder_list_locked(Db& db) {
  return db.with([](sqlite3* c) { return list_folders(c); });
}

}  // namespace parlova
