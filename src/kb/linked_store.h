#pragma once
// The database side of linked folders: folder rows and their status marks, linking and
// unlinking, and the state a folder sync loads before it scans and writes after it has read
// and embedded what changed.
//
// Invariants the write keeps:
// - every listed file that was read or found unchanged has an active file row pointing to a
//   document that is 'indexed'; a file that failed or vanished has an inactive row (or none);
// - a document that no active row of a live folder holds is 'unavailable', and a
//   folder-managed document that no file row references at all is deleted with its chunks,
//   so no text stays searchable that no file holds;
// - a manual import is only ever rewritten for its own original file: a linked file that
//   merely has the same content points its row at it and leaves it as it is;
// - a pass over an unchanged folder reads no file, and its write is a fixed number of
//   statements whatever the number of its files.
//
// Functions taking sqlite3* run on a connection the caller holds under the database lock;
// those taking Db& take that lock themselves, for their one step.
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "kb/linked_scan.h"
#include "kb/store.h"

namespace parlova {
class Db;
}

namespace parlova::kb {

class ChunkStage;

// "Query returned no rows" for an unknown id.
RagLinkedFolder get_linked_folder(sqlite3* c, const std::string& folder_id);
std::string db_linked_folder_project_id(Db& db, const std::string& folder_id);
// Every folder of every project, by project id and path.
std::vector<std::string> db_list_linked_folder_ids(Db& db);

void mark_folder_indexing(Db& db, const std::string& folder_id);
struct FolderOutcome {
  RagLinkedFolder folder;
  bool changed = false;  // whether anything of the folder or its documents changed besides times
};
// The root is gone: the folder turns 'unavailable' with the reason, and so do its documents
// that no other live folder holds. A folder already unavailable for the same reason is left
// untouched (changed false).
FolderOutcome mark_folder_unavailable(Db& db, const std::string& folder_id, const std::string& error);

// The existing folder of the project with that path, or a new 'indexing' row. Fails with
// "Proyecto RAG no encontrado" or "linked folders may not overlap within a project".
std::string link_folder_rows(Db& db, const std::string& project_id, const std::string& canonical_path);
// Removes the folder and its file rows in one transaction; folder-managed documents that no
// other folder references go with their chunks, manual imports come back from 'unavailable'.
void unlink_linked_folder(Db& db, const std::string& folder_id);

// ---- sync state -------------------------------------------------------------------------

struct LinkedFileRow {
  std::string source_path, document_id;
  std::uint64_t source_size = 0;
  std::int64_t modified_nanos = 0;
  bool active = false;
  std::optional<std::string> error;
};

struct SyncDocumentRow {
  std::string id, source_path;
  std::optional<std::string> original_source_path;
  std::string content_hash, status;
  std::optional<std::string> error;
  bool folder_managed = false;
};

struct FolderSyncState {
  RagLinkedFolder folder;
  std::vector<LinkedFileRow> rows;
  std::vector<SyncDocumentRow> documents;  // every document of the folder's project
};

// What the sync hands over for one usable file.
struct PreparedSource {
  std::string source_key;   // the file's canonical path as text
  std::string source_path;  // the document's source: the key, or a manual import's managed copy
  std::string content_hash;
  std::string document_id;
  std::string name;
  bool has_chunks = false;  // false: the document keeps its chunks
  // The new chunks: staged with their vectors as they were embedded, or given here.
  std::shared_ptr<ChunkStage> stage;
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;
  std::uint64_t size = 0;
  std::int64_t modified_nanos = 0;
  bool folder_managed = true;
  // The document is a manual import of this very file, which the folder takes over.
  bool adopt = false;
};

struct SourceFailure {
  std::string source_key, message;
};

struct FolderSyncWrite {
  std::vector<PreparedSource> prepared;  // in file order
  std::vector<SourceFailure> failures;   // in file order
  std::set<std::string> seen;            // the keys of every listed file, failed ones included
  std::uint64_t skipped = 0;             // the scan's count
  bool complete = true;                  // false when the sync was stopped between files
};

// "linked folder not found" for an unknown folder.
FolderSyncState load_folder_sync_state(sqlite3* c, const std::string& folder_id);
// The folder's status, last error and error count as the write would leave them.
struct FolderVerdict {
  std::string status;
  std::optional<std::string> last_error;
  std::int64_t error_count = 0;
};
FolderVerdict folder_verdict(const FolderSyncWrite& w);
// Applies a sync's outcome in one transaction and returns the folder row after it. Any
// failing statement rolls everything back and is thrown as its text.
RagLinkedFolder write_folder_sync(sqlite3* c, const FolderSyncState& state, const FolderSyncWrite& w);

// A fingerprint of the project's folders and file rows (SHA-256 hex), blind to times.
std::string linked_folders_signature(sqlite3* c, const std::string& project_id);

}  // namespace parlova::kb
