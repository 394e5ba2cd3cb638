#pragma once
// One sync of one linked folder: load what the last sync stored, scan the folder, read,
// chunk and embed only the files whose size or modification time changed, and write the
// outcome in one transaction. The database lock is taken for the load and for the write,
// never while the disk is read or text is embedded. The caller holds the folder sync lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kb/import.h"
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

// Files whose text could not be taken out (a PDF the extractor gives up on, a text file that
// is not UTF-8), with the size and time they had then. Such a file is not read again until
// its size or time changes, so one hostile file costs one try, not one per pass. Kept for the
// life of the process; whoever holds the folder sync lock may use it.
class FailedExtractions {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t modified_nanos = 0;
    std::string message;
  };
  // The failure recorded for the file as it is now, if any.
  const Entry* find(const std::string& folder_id, const LinkedSourceFile& file, const std::string& key) const;
  void remember(const std::string& folder_id, const LinkedSourceFile& file, const std::string& key,
                std::string message);
  void forget(const std::string& folder_id, const std::string& key);
  // Drops the folder's entries for files it no longer lists (all of them for an unlinked one).
  void keep_only(const std::string& folder_id, const std::set<std::string>& keys);
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

struct FolderSyncOptions {
  // Checked between files and while a PDF's text is extracted: once set, the sync writes what
  // it has done so far and stops, leaving the folder 'indexing' so that the next sync finishes
  // the work.
  const std::atomic<bool>* stop = nullptr;
  FolderSyncStats* stats = nullptr;
  // Failures of text extraction remembered across syncs; none remembered when null.
  FailedExtractions* failed = nullptr;
};

// Throws CommandError: "linked folder not found", "db poisoned", or a database error. A root
// that fails its check is not an error: the folder comes back 'unavailable'.
FolderOutcome sync_linked_folder(Db& db, RagEngine& engine, const std::string& folder_id,
                                 const FolderSyncOptions& options = {});

// The whole file, refusing links, non-regular files, paths that leave the root and files
// over 32 MiB. The checks are made on the descriptor that is read, so a file swapped for a
// link or a pipe between the listing and the read is refused, never followed. Throws
// CommandError with the reason.
LinkedFileContent read_linked_file(const std::filesystem::path& root, const std::filesystem::path& path);
// The text of a Markdown or text file (which must be UTF-8) or of a PDF, from the bytes read;
// the file is not opened again.
std::string read_linked_text(const std::filesystem::path& path, std::string_view bytes,
                             const std::atomic<bool>* cancel = nullptr);
// A new managed copy of a manual import with the linked file's bytes, named by its content,
// for the caller to put in place with the row that names it (the copy it replaces is left
// as it is until then). Refuses a copy that is gone or lies inside the linked folder.
PendingCopy refresh_managed_snapshot(const std::string& project_id, const std::filesystem::path& copy,
                                     const std::filesystem::path& root, const std::string& file_name,
                                     std::string_view bytes, const std::string& content_hash = {});

// Checks the directory, adds its row (or finds the project's existing one) and runs the first
// sync. The caller holds the folder sync lock.
RagLinkedFolder link_linked_folder(Db& db, RagEngine& engine, const std::string& project_id,
                                   const std::string& directory, const FolderSyncOptions& options = {});

}  // namespace parlova::kb
