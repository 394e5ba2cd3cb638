#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "util/json.h"

namespace parlova {
class Stmt;
}

namespace parlova::kb {

inline constexpr const char* kEmbeddingModelId = "intfloat/multilingual-e5-small";

struct RagProject {
  std::string id, name, color, prompt;
  std::int64_t document_count = 0;
  // Of those, the ones a search reaches: with the search model missing every import ends in
  // 'error', and "0 of 2" is the truth to tell.
  std::int64_t indexed_document_count = 0;
  std::int64_t chunk_count = 0;
  std::string created_at, updated_at;
};

struct RagDocument {
  std::string id, project_id, name, source_path;
  std::optional<std::string> original_source_path;
  std::string status;
  std::int64_t chunk_count = 0;
  std::optional<std::string> error;
  std::string content_hash, created_at, updated_at;
};

struct RagLinkedFolder {
  std::string id, project_id, path, status;
  std::optional<std::string> last_synced_at, last_error;
  std::int64_t document_count = 0;
  std::int64_t error_count = 0;
  // Supported files the last sync listed, failed ones included: document_count of file_count
  // are indexed (several files of one content share a document).
  std::int64_t file_count = 0;
};

struct RagSearchHit {
  std::string chunk_id, document_name;
  std::optional<std::string> document_id;
  std::optional<std::uint64_t> chunk_index;
  std::optional<std::string> source_path;
  std::string text;
  float score = 0;
};

// A searchable chunk as loaded for ranking; the vector stays unparsed.
struct RagChunkRow {
  std::string chunk_id, document_name, document_id;
  std::int64_t chunk_index = 0;
  std::string source_path, text, embedding_json;
};

Json to_json(const RagProject& p);
Json to_json(const RagDocument& d);
Json to_json(const RagLinkedFolder& f);
Json to_json(const RagSearchHit& h);

// A 32-bit value as JSON in its own shortest decimal form; null when not finite.
Json float_json(float v);

// A vector as stored: compact JSON, each float in its shortest round-trip form.
std::string embedding_to_json(const std::vector<float>& v);

// ---- row operations; the caller holds the database lock --------------------------------

std::vector<RagProject> list_rag_projects(sqlite3* db);
RagProject get_rag_project(sqlite3* db, const std::string& id);
RagProject create_rag_project(sqlite3* db, const std::string& name, const std::optional<std::string>& color,
                              const std::optional<std::string>& prompt);
RagProject update_rag_project(sqlite3* db, const std::string& id, const std::optional<std::string>& name,
                              const std::optional<std::string>& color, const std::optional<std::string>& prompt);
void delete_rag_project(sqlite3* db, const std::string& id);
// The same in a moment whatever the project's size: its rows go in one transaction except its
// chunks, which no search, list or count sees any more and `delete_orphan_chunks` removes
// a few at a time.
void delete_rag_project_rows(sqlite3* db, const std::string& id);
// Deletes up to `most` chunks left by deleted projects; how many it deleted (0: none left).
std::size_t delete_orphan_chunks(sqlite3* db, std::size_t most);

std::vector<RagDocument> list_rag_documents(sqlite3* db, const std::string& project_id);
RagDocument get_rag_document(sqlite3* db, const std::string& id);
// The project's document with that content, if any.
std::optional<std::string> find_document_by_hash(sqlite3* db, const std::string& project_id, const std::string& hash);
RagDocument insert_rag_document(sqlite3* db, const std::string& project_id, const std::string& name,
                                const std::string& source_path, const std::optional<std::string>& original_source_path,
                                const std::string& content_hash, const std::string& status = "indexing");
void mark_document_error(sqlite3* db, const std::string& document_id, const std::string& error);
// Replaces the document's chunks and marks it indexed, all in one transaction, so a failure
// or a crash half-way leaves the old chunks in place.
RagDocument replace_document_chunks(sqlite3* db, const RagDocument& doc, const std::vector<std::string>& chunks,
                                    const std::vector<std::vector<float>>& vectors);
// The same steps without a transaction of their own, for callers that hold one.
void write_document_chunks(sqlite3* db, const RagDocument& doc, const std::vector<std::string>& chunks,
                           const std::vector<std::vector<float>>& vectors);
// The project's chunks of indexed documents, in the order they were written (row order),
// which decides among equal scores.
std::vector<RagChunkRow> load_indexed_chunks(sqlite3* db, const std::string& project_id);

struct RagStatusCounts {
  std::int64_t projects = 0, documents = 0, indexed_documents = 0, chunks = 0;
};
RagStatusCounts rag_status_counts(sqlite3* db, const std::optional<std::string>& project_id);
std::vector<RagLinkedFolder> list_project_linked_folders(sqlite3* db, const std::string& project_id);
// The folder columns in the order `linked_folder_from_row` reads them.
inline constexpr const char* kLinkedFolderColumns =
    "id, project_id, path, status, last_synced_at, last_error, document_count, error_count, file_count";
RagLinkedFolder linked_folder_from_row(const Stmt& s);

// $HOME/Parlova/Projects; "Cannot find home dir" when the home folder is unknown.
std::filesystem::path projects_root_dir();


}  // namespace parlova::kb
