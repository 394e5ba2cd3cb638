#include "kb/linked_counts.h"

#include <algorithm>

#include "storage/database.h"

namespace parlova::kb {

std::map<std::string, LinkedFolderCounts> linked_folder_counts(sqlite3* c, const std::string& project_id) {
  // A file the last sync listed has a row when it holds a document: active, or kept with the
  // error of its last read. Rows without either are files that are gone; an unavailable
  // folder lists nothing, and still holds what its rows point to.
  Stmt s(c,
         "SELECT f.id, f.status, f.file_count, "
         "(SELECT COUNT(*) FROM rag_linked_folder_documents m WHERE m.folder_id = f.id "
         " AND (m.active = 1 OR m.error IS NOT NULL)), "
         "(SELECT COUNT(DISTINCT m.document_id) FROM rag_linked_folder_documents m "
         " JOIN rag_documents d ON d.id = m.document_id WHERE m.folder_id = f.id "
         " AND (m.active = 1 OR m.error IS NOT NULL OR f.status = 'unavailable')) "
         "FROM rag_linked_folders f WHERE f.project_id = ?1");
  s.bind(1, project_id);
  std::map<std::string, LinkedFolderCounts> out;
  while (s.step()) {
    LinkedFolderCounts counts;
    if (s.text(1) != "unavailable") counts.waiting = std::max<std::int64_t>(0, s.integer(2) - s.integer(3));
    counts.total = s.integer(4) + counts.waiting;
    out.emplace(s.text(0), counts);
  }
  return out;
}

}  // namespace parlova::kb
