/*
 * Collects a document's chunks in a temporary table batch by batch, then copies them into the
 * permanent one with a single insert. Each stage marks its rows with an id of its own, so several
 * can share the table. Calls to append come first, then write_into; the destructor clears what a
 * dropped stage left behind.
 */
#include "kb/chunk_stage.h"

#include "storage/database.h"
#include "errors.h"
#include "util/time_text.h"
#include "util/uuid.h"

namespace parlova::kb {
namespace {

// Runs with each batch and does nothing once the table exists. The key (stage, chunk_index) makes
// staging a position twice fail instead of duplicating the chunk.
void ensure_table(sqlite3* c) {
  exec_sql(c,
           "CREATE TEMP TABLE IF NOT EXISTS rag_chunk_stage ("
           "stage TEXT NOT NULL, id TEXT NOT NULL, chunk_index INTEGER NOT NULL, "
           "text TEXT NOT NULL, embedding_json TEXT NOT NULL, PRIMARY KEY(stage, chunk_index));");
}

}  // namespace

ChunkStage::ChunkStage(Db& db) : db_(db), id_(new_uuid_v4()) {}

ChunkStage::~ChunkStage() {
  // Before the first batch the table may not exist, and there is nothing to delete.
  if (!used_) return;
  try {
    db_.with([&](sqlite3* c) { Stmt(c, "DELETE FROM temp.rag_chunk_stage WHERE stage = ?1").bind(1, id_).run(); });
  } catch (const std::exception&) {
    // The rows go with the connection at the latest; nothing reads them.
  }
}

void ChunkStage::append(const std::vector<std::string>& chunks, std::size_t first,
                        const std::vector<std::vector<float>>& vectors) {
  // With 10 chunks and first = 8, two vectors fit and three are refused.
  if (first + vectors.size() > chunks.size()) fail("embedding count did not match chunk count");
  // The vectors' text is made before the lock is taken.
  std::vector<std::string> json;
  json.reserve(vectors.size());
  for (const auto& v : vectors) json.push_back(embedding_to_json(v));
  // Set before the insert, so the destructor also cleans up after a batch that failed.
  used_ = true;
  db_.with([&](sqlite3* c) {
    ensure_table(c);
    Transaction tx(c);
    Stmt insert(c, "INSERT INTO temp.rag_chunk_stage(stage, id, chunk_index, text, embedding_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (std::size_t i = 0; i < json.size(); ++i) {
      insert.bind(1, id_)
          .bind(2, new_uuid_v4())
          .bind(3, static_cast<std::int64_t>(first + i))
          .bind(4, chunks[first + i])
          .bind(5, json[i]);
      insert.run();
      insert.reset();
    }
    tx.commit();
  });
  // Counted after the commit: a failed batch leaves the count as it was.
  count_ += vectors.size();
}

void ChunkStage::write_into(sqlite3* c, const RagDocument& doc) {
  // Old chunks out, the document 'indexed' and the project touched; then the staged rows in.
  write_document_chunks(c, doc, {}, {});
  if (count_ > 0) {
    Stmt(c,
         "INSERT INTO rag_chunks(id, project_id, document_id, chunk_index, text, embedding_json, created_at) "
         "SELECT id, ?1, ?2, chunk_index, text, embedding_json, ?3 FROM temp.rag_chunk_stage WHERE stage = ?4 "
         "ORDER BY chunk_index")
        .bind(1, doc.project_id)
        .bind(2, doc.id)
        .bind(3, now_rfc3339())
        .bind(4, id_)
        .run();
    Stmt(c, "DELETE FROM temp.rag_chunk_stage WHERE stage = ?1").bind(1, id_).run();
  }
  count_ = 0;
}

}  // namespace parlova::kb
