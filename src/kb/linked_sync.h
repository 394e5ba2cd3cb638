#pragma once
// One sync of one linked folder: load what the last sync stored, scan the folder, read,
// chunk and embed only the files whose size or modification time changed, and write the
// outcome in one transaction. The database lock is taken for the load and for the write,
// never while the disk is read or text is embedded. The caller holds the folder sync lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "kb/linked_store.h"

namespace parlova {
class Db;
struct RagEngine;
}  // namespace parlova

namespace parlova::kb {

struct LinkedFileContent {
  std::string bytes, content_hash;
};

// What one sync did, for tests and the benchmark.
struct FolderSyncStats {
  std::size_t files_read = 0;
  std::size_t files_embedded = 0;
  std::chrono::nanoseconds db_lock_held{0};
};

struct FolderSyncOptions {
  // Checked between files: once set, the sync writes what it has done so far and stops,
  // leaving the folder 'indexing' so that the next sync finishes the work.
  const std::atomic<bool>* stop = nullptr;
  FolderSyncStats* stats = nullptr;
};

// Throws CommandError: "linked folder not found", "db poisoned", or a database error. A root
// that fails its check is not an error: the folder comes back 'unavailable'.
FolderOutcome sync_linked_folder(Db& db, RagEngine& engine, const std::string& folder_id,
                                 const FolderSyncOptions& options = {});

// The whole file, refusing links, non-regular files, paths that leave the root and files
// over 32 MiB. Throws CommandError with the reason.
LinkedFileContent read_linked_file(const std::filesystem::path& root, const std::filesystem::path& path);
// The text of a Markdown or text file (which must be UTF-8) or of a PDF.
std::string read_linked_text(const std::filesystem::path& path, std::string_view bytes);
// Replaces a manual import's managed copy with the linked file's bytes; the new copy appears
// whole or not at all. Refuses a copy that lies inside the linked folder.
void refresh_managed_snapshot(const std::filesystem::path& copy, const std::filesystem::path& root,
                              std::string_view bytes);

// Checks the directory, adds its row (or finds the project's existing one) and runs the first
// sync. The caller holds the folder sync lock.
RagLinkedFolder link_linked_folder(Db& db, RagEngine& engine, const std::string& project_id,
                                   const std::string& directory, const FolderSyncOptions& options = {});

}  // namespace parlova::kb
