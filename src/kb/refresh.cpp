#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "storage/database.h"
#include "errors.h"
#include "kb/chunk_stage.h"
#include "kb/import.h"
#include "kb/text.h"
#include "rag.h"
#include "util/bounded_read.h"
#include "util/sha256.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

struct Missing {};
struct Failed {
  std::string message;
};
struct Read {
  std::string bytes, hash;
};
using SourceCheck = std::variant<Missing, Failed, Read>;

SourceCheck check_refresh_source(const std::string& path) {
  // A pipe or a link put in the file's place is neither waited on nor followed.
  std::string bytes;
  try {
    bytes = read_regular_file(path, kRefreshSizeLimit, {.follow_links = false});
  } catch (const FileReadError& e) {
    if (e.fault == FileFault::Missing) return Missing{};
    if (e.fault == FileFault::System) return Failed{std::string(std::strerror(e.err)) + " (os error " + std::to_string(e.err) + ")"};
    if (e.fault == FileFault::TooLarge && is_supported_document(path)) return Failed{"source exceeds refresh size limit"};
    return Failed{"source is not a regular supported document"};
  }
  if (!is_supported_document(path)) return Failed{"source is not a regular supported document"};
  std::string hash = sha256_hex(bytes);
  return Read{std::move(bytes), std::move(hash)};
}

}  // namespace

Json to_json(const RagRefreshReport& r) {
  Json j = Json::object();
  j["scanned"] = r.scanned;
  j["refreshed"] = r.refreshed;
  j["unchanged"] = r.unchanged;
  j["unavailable"] = r.unavailable;
  j["errors"] = r.errors;
  j["withoutOriginal"] = r.without_original;
  return j;
}

RagRefreshReport refresh_imported(Db& db, RagEngine& engine, const std::string& project_id) {
  auto docs = db.with([&](sqlite3* c) { return list_rag_documents(c, project_id); });
  if (!is_plain_component(project_id)) fail("invalid project id");
  RagRefreshReport report;
  report.scanned = docs.size();
  for (const auto& doc : docs) {
    // A document with no original, or one whose original was only ever a staging file of
    // ours, has nothing to follow: its managed copy is all there is.
    if (!doc.original_source_path || is_staging_path(*doc.original_source_path)) {
      ++report.without_original;
      if (doc.original_source_path) {
        try {
          db.with([&](sqlite3* c) {
            Stmt(c, "UPDATE rag_documents SET original_source_path = NULL WHERE id = ?1").bind(1, doc.id).run();
          });
        } catch (const CommandError&) {
          // The count stands; the stale path is cleared by a later refresh.
        }
      }
      continue;
    }
    std::string source = *doc.original_source_path;
    auto check = check_refresh_source(source);
    if (std::holds_alternative<Missing>(check)) {
      ++report.unavailable;
      continue;
    }
    if (std::holds_alternative<Failed>(check)) {
      ++report.errors;
      continue;
    }
    auto& read = std::get<Read>(check);
    if (read.hash == doc.content_hash) {
      ++report.unchanged;
      continue;
    }
    // Content that another document of the project already holds cannot be given to this
    // one (one document per content); nothing is touched.
    bool clash = false;
    try {
      clash = db.with([&](sqlite3* c) {
        auto other = find_document_by_hash(c, project_id, read.hash);
        return other && *other != doc.id;
      });
    } catch (const CommandError&) {
      ++report.errors;
      continue;
    }
    if (clash) {
      ++report.errors;
      continue;
    }
    std::string file_name = fs::path(source).filename().string();
    if (!is_valid_utf8(file_name) || file_name.empty()) file_name = doc.name;
    std::optional<PendingCopy> copy;
    try {
      copy.emplace(prepare_document_copy(project_id, file_name, read.bytes, read.hash));
    } catch (const CommandError&) {
      ++report.errors;
      continue;
    }
    try {
      ChunkStage stage(db);
      {
        std::vector<std::string> chunks;
        {
          std::string text = document_text(copy->target(), std::move(read.bytes));
          chunks = chunk_text_for_rag(text);
        }
        embed_passages_into(engine, stage, chunks);
      }
      // New copy, chunks and hash together: a failure leaves the old ones in place. The old
      // copy goes once no document names it.
      db.with([&](sqlite3* c) {
        try {
          Transaction tx(c);
          copy->place();
          stage.write_into(c, doc);
          Stmt(c, "UPDATE rag_documents SET content_hash = ?1, source_path = ?2 WHERE id = ?3")
              .bind(1, read.hash)
              .bind(2, copy->target().string())
              .bind(3, doc.id)
              .run();
          tx.commit();
        } catch (const CommandError&) {
          if (copy->placed()) remove_copy_if_unnamed(c, project_id, copy->target());
          throw;
        }
        if (doc.source_path != copy->target().string()) remove_copy_if_unnamed(c, project_id, doc.source_path);
      });
    } catch (const CommandError& e) {
      try {
        db.with([&](sqlite3* c) { mark_document_error(c, doc.id, e.what()); });
      } catch (const std::exception&) {
      }
      ++report.errors;
      continue;
    }
    ++report.refreshed;
  }
  return report;
}

}  // namespace parlova::kb
