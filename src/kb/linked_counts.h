#pragma once
// What the screens count for a wiki and its linked folders, one rule for both: the documents
// and the listed files that could not become documents yet (a file read while the search
// model was missing makes no document), of which only the indexed documents are reachable.
#include <cstdint>
#include <map>
#include <string>

#include <sqlite3.h>

namespace parlova::kb {

struct LinkedFolderCounts {
  std::int64_t total = 0;    // the documents the folder holds, and its files waiting to be one
  std::int64_t waiting = 0;  // listed files that no document holds
};

// Every folder of the project, by folder id. Runs under the database lock.
std::map<std::string, LinkedFolderCounts> linked_folder_counts(sqlite3* c, const std::string& project_id);

}  // namespace parlova::kb
