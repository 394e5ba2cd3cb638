#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// Writes a managed copy of the bytes under Projects/<project>/Documents as
// "<uuid>-<sanitized name>"; the file appears under that name only once it is complete.
std::filesystem::path store_document_bytes(const std::string& project_id, const std::string& file_name,
                                           std::string_view bytes);

RagDocument import_source_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& source_path);
RagDocument index_document(Db& db, RagEngine& engine, const RagDocument& doc);
// Supported files below a folder, sorted by path components; skips tool and build folders
// and symbolic links.
std::vector<std::filesystem::path> collect_import_directory(const std::filesystem::path& dir);

struct RagImportResult {
  std::string source_path;
  std::optional<RagDocument> document;
  std::optional<std::string> error;
};
Json to_json(const RagImportResult& r);

std::vector<RagImportResult> import_documents(Db& db, RagEngine& engine, const std::string& project_id,
                                              const std::vector<std::string>& paths);
Json import_directory(Db& db, RagEngine& engine, const std::string& project_id, const std::string& directory);

struct RagRefreshReport {
  std::uint64_t scanned = 0, refreshed = 0, unchanged = 0, unavailable = 0, errors = 0;
};
Json to_json(const RagRefreshReport& r);
RagRefreshReport refresh_imported(Db& db, RagEngine& engine, const std::string& project_id);

// The sample project in the user's language, made once and returned while it has documents.
RagProject create_demo_project(Db& db, RagEngine& engine, const std::string& locale);

}  // namespace parlova::kb
