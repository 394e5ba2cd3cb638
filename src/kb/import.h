#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kb/store.h"
#include "util/json.h"

namespace parlova {
class Db;
struct RagEngine;
}  // namespace parlova

namespace parlova::kb {

// Files taken from disk by a refresh (and a folder sync) are limited to 32 MiB.
inline constexpr std::uint64_t kRefreshSizeLimit = 33554432;
// A manual import reads the whole file into memory; beyond this it is refused.
inline constexpr std::uint64_t kImportSizeLimit = std::uint64_t(512) << 20;

// ASCII letters, digits, "-", "." and "_" stay; every other character becomes "_".
std::string sanitize_file_name(std::string_view name);
// One plain file-name component: not empty, no "/", no NUL, not "." or "..".
bool is_plain_component(std::string_view id);
// Paths given by the page must be absolute: a relative one would be taken from the core's
// working folder, which the user never chose. Throws CommandError naming the path.
void refuse_relative_path(const std::string& path);

// Managed copies live in Projects/<project>/Documents and are named by their content: the
// SHA-256 of the bytes and the lower-cased extension of the document's name. The same content
// is one file however often and however concurrently it is imported, and a copy that no
// document names can be told apart from anything else in the folder.
std::string managed_copy_name(const std::string& content_hash, const std::string& file_name);
std::filesystem::path project_documents_dir(const std::string& project_id);

// A managed copy on its way: its bytes are written beside the final name at once, and put in
// place by place(), which the caller runs under the database lock in the transaction that
// stores the row naming it; a copy that is never placed is removed again. So a copy is in
// place only while a row names it, give or take a crash, which the start-up sweep mends.
class PendingCopy {
 public:
  PendingCopy(std::filesystem::path part, std::filesystem::path target) : part_(std::move(part)), target_(std::move(target)) {}
  PendingCopy(PendingCopy&& other) noexcept;
  PendingCopy& operator=(PendingCopy&&) = delete;
  ~PendingCopy();
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& part_path() const { return part_; }
  bool placed() const { return placed_; }
  // Renames the written bytes over the final name (same content, so a copy already there
  // stays valid for every reader). Throws CommandError.
  void place();

 private:
  std::filesystem::path part_, target_;
  bool placed_ = false;
};
// Writes the bytes for a copy in the project's folder. Throws CommandError ("invalid project
// id", the system's text).
// `content_hash` spares hashing the bytes again when the caller has done so.
PendingCopy prepare_document_copy(const std::string& project_id, const std::string& file_name, std::string_view bytes,
                                  const std::string& content_hash = {});
// prepare_document_copy and place at once, for callers without a row to store.
std::filesystem::path store_document_bytes(const std::string& project_id, const std::string& file_name,
                                           std::string_view bytes);
// Under the database lock: removes `copy` when it is a managed copy of the project (inside its
// Documents folder) that no document names. Originals are never inside that folder. Never
// throws.
void remove_copy_if_unnamed(sqlite3* c, const std::string& project_id, const std::filesystem::path& copy);

// At start, before any import can run: removes the copies no document names and the pieces of
// copies a killed import left, in every project's Documents folder, and the folders of
// projects that no longer exist once they are empty. Files whose names are not those of
// managed copies are left alone. Never throws; returns how many files it removed.
std::size_t sweep_document_copies(Db& db);
// Deletes the project (its documents and folders go with it; its chunks, which nothing sees
// any more, are left to `delete_orphan_chunks`) and then its managed copies; linked files and
// the files imports came from are never touched. Holds the database lock for one short step.
void delete_project_with_copies(Db& db, const std::string& project_id);
// Deletes the chunks left by deleted projects, a few hundred rows per hold of the lock.
void delete_orphan_chunks_in_steps(Db& db);

RagDocument import_source_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& source_path);
// A file the program wrote itself for the import and removes afterwards (a document a page
// sent, the demo's samples), named as the document is to be named. It has no original to
// follow, so none is recorded: a refresh counts it apart instead of as an original gone.
RagDocument import_staged_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& staged_path);
// The start of the names of the folders in the temporary folder that an uploaded document
// is staged in, one per upload.
inline constexpr const char* kUploadStagingPrefix = "parlova-doc-";
// Whether a path lies in one of the temporary folders such files are staged in; documents
// imported before none was recorded for them name one.
bool is_staging_path(const std::string& path);
RagDocument index_document(Db& db, RagEngine& engine, const RagDocument& doc);
// What an import of a folder or a list of files fails with when the program's exit stops it.
inline constexpr const char* kImportStopped = "the import was stopped because Parlova is closing";

// Supported files below a folder, sorted by path components; skips tool and build folders,
// the system's own trees and symbolic links. A folder of the tree that cannot be listed, or
// an entry that cannot be read, ends the whole walk with the system's text. Fails with
// kImportStopped once `stop` is set.
std::vector<std::filesystem::path> collect_import_directory(const std::filesystem::path& dir,
                                                            const std::atomic<bool>* stop = nullptr);

struct RagImportResult {
  std::string source_path;
  std::optional<RagDocument> document;
  std::optional<std::string> error;
};
Json to_json(const RagImportResult& r);

// Both stop between files, failing with kImportStopped, once `stop` is set.
std::vector<RagImportResult> import_documents(Db& db, RagEngine& engine, const std::string& project_id,
                                              const std::vector<std::string>& paths,
                                              const std::atomic<bool>* stop = nullptr);
Json import_directory(Db& db, RagEngine& engine, const std::string& project_id, const std::string& directory,
                      const std::atomic<bool>* stop = nullptr);

struct RagRefreshReport {
  std::uint64_t scanned = 0, refreshed = 0, unchanged = 0, unavailable = 0, errors = 0;
  // Documents without an original file to follow (sent by a page, the demo's samples).
  std::uint64_t without_original = 0;
};
Json to_json(const RagRefreshReport& r);
RagRefreshReport refresh_imported(Db& db, RagEngine& engine, const std::string& project_id);

// The sample project in the user's language, made once and returned while it has documents.
RagProject create_demo_project(Db& db, RagEngine& engine, const std::string& locale);

}  // namespace parlova::kb
