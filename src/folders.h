#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "util/json.h"

namespace parlova {

class Db;

// A folder of the recordings tree.
struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> knowledge_project_id;
  std::int64_t position = 0;
  std::string created_at;
  bool operator==(const Folder&) const = default;
};

Json to_json(const Folder& f);

// The operations below work on the connection of a caller that holds the Db lock for the
// whole operation; failures are CommandErrors with the texts the front end shows.

// The folders table with its index, and recordings.folder_id with its index.
void ensure_folders_schema(sqlite3* conn);
// Every folder, ordered by position, then name (ASCII case-insensitive), then creation time.
// A knowledge project id that names no project reads as absent.
std::vector<Folder> list_folders(sqlite3* conn);
std::optional<Folder> find_folder(sqlite3* conn, const std::string& id);
// Fails with "folder not found: {id}".
void require_folder(sqlite3* conn, const std::string& id);
std::int64_t next_folder_position(sqlite3* conn, const std::optional<std::string>& parent_id);
Folder create_folder(sqlite3* conn, const std::string& name, const std::optional<std::string>& parent_id,
                     const std::optional<std::string>& color, const std::optional<std::string>& knowledge_project_id);
void rename_folder(sqlite3* conn, const std::string& id, const std::string& name);
void update_folder_meta(sqlite3* conn, const std::string& id, const std::optional<std::string>& color,
                        const std::optional<std::string>& knowledge_project_id);
void move_folder(sqlite3* conn, const std::string& id, const std::optional<std::string>& new_parent_id);
// Children and recordings move up to the folder's parent; nothing else is deleted.
void delete_folder(sqlite3* conn, const std::string& id);
// The number of recording rows changed (an id given twice counts twice).
std::uint64_t assign_recordings_to_folder(sqlite3* conn, const std::vector<std::string>& recording_ids,
                                          const std::optional<std::string>& folder_id);

// "A/B/C" for folder C inside B inside A; empty when the id is not in the list.
std::string folder_path_names(const std::vector<Folder>& folders, const std::string& id);

// These two take the Db lock themselves.
bool folder_exists_locked(Db& db, const std::string& id);
std::vector<Folder> folder_list_locked(Db& db);

// The name rule of create and rename: trimmed, not empty, at most 80 code points.
std::string normalize_folder_name(const std::string& name);

}  // namespace parlova
