/*
 * Brings the knowledge-base tables of a SQLite database to the current layout, whether the
 * database is new or was made with fewer columns. A batch of CREATE ... IF NOT EXISTS statements
 * runs first, then each later column is probed for and added where it is missing. The probes need
 * the tables to exist, so the batch has to stay ahead of them. No version number is stored here:
 * the columns themselves tell which steps are still to do.
 */
#include "storage/knowledge_schema.h"

#include "storage/database.h"

namespace parlova {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text reaches older
// databases only through a matching probe and ALTER in init_rag_schema. The cascades act only on
// connections where SQLite's foreign_keys setting is on. The unique index lets a project hold a
// given content_hash once, while two projects may each hold it.
const char* const kRagSchema =
    "CREATE TABLE IF NOT EXISTS rag_projects ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "color TEXT NOT NULL, "
    "prompt TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rag_documents ("
    "id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "source_path TEXT NOT NULL, "
    "original_source_path TEXT, "
    "folder_managed INTEGER NOT NULL DEFAULT 0, "
    "content_hash TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "error TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_document_hash ON rag_documents(project_id, content_hash);"
    "CREATE INDEX IF NOT EXISTS idx_rag_documents_project ON rag_documents(project_id);"
    "CREATE TABLE IF NOT EXISTS rag_chunks ("
    "id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL, "
    "document_id TEXT NOT NULL, "
    "chunk_index INTEGER NOT NULL, "
    "text TEXT NOT NULL, "
    "embedding_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE, "
    "FOREIGN KEY(document_id) REFERENCES rag_documents(id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_project ON rag_chunks(project_id);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_document ON rag_chunks(document_id);"
    "CREATE TABLE IF NOT EXISTS rag_linked_folders ("
    "id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "last_synced_at TEXT, "
    "last_error TEXT, "
    "document_count INTEGER NOT NULL DEFAULT 0, "
    "error_count INTEGER NOT NULL DEFAULT 0, "
    "file_count INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE, "
    "UNIQUE(project_id, path));"
    "CREATE INDEX IF NOT EXISTS idx_rag_linked_folders_project ON rag_linked_folders(project_id);"
    "CREATE TABLE IF NOT EXISTS rag_linked_folder_documents ("
    "folder_id TEXT NOT NULL, "
    "source_path TEXT NOT NULL, "
    "document_id TEXT NOT NULL, "
    "source_size INTEGER NOT NULL DEFAULT 0, "
    "modified_nanos INTEGER NOT NULL DEFAULT 0, "
    "active INTEGER NOT NULL DEFAULT 1, "
    "error TEXT, "
    "PRIMARY KEY(folder_id, source_path), "
    "FOREIGN KEY(folder_id) REFERENCES rag_linked_folders(id) ON DELETE CASCADE, "
    "FOREIGN KEY(document_id) REFERENCES rag_documents(id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_rag_linked_folder_documents_document "
    "ON rag_linked_folder_documents(document_id);";

// Whether a statement naming the column can be prepared.
bool has_column(sqlite3* conn, const char* probe) {
  sqlite3_stmt* stmt = nullptr;
  // Preparing resolves column names without running anything, so an unknown column already fails
  // here. Any other prepare error also reads as a missing column.
  bool ok = sqlite3_prepare_v2(conn, probe, -1, &stmt, nullptr) == SQLITE_OK;
  // After a failed prepare stmt is still null, which sqlite3_finalize accepts as a no-op.
  sqlite3_finalize(stmt);
  return ok;
}

}  // namespace

void init_rag_schema(sqlite3* conn) {
  exec_sql(conn, kRagSchema);
  if (!has_column(conn, "SELECT original_source_path FROM rag_documents LIMIT 0")) {
    exec_sql(conn, "ALTER TABLE rag_documents ADD COLUMN original_source_path TEXT");
    // Runs only when the column has just been added. On later starts a NULL here is kept, and the
    // origin step below relies on that NULL to pick its rows.
    exec_sql(conn, "UPDATE rag_documents SET original_source_path = source_path WHERE original_source_path IS NULL");
  }
  if (!has_column(conn, "SELECT folder_managed FROM rag_documents LIMIT 0")) {
    // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default; rows already
    // there read as 0.
    exec_sql(conn, "ALTER TABLE rag_documents ADD COLUMN folder_managed INTEGER NOT NULL DEFAULT 0");
  }
  // Where a document came from when no file of the user's does: 'demo' for the samples the
  // demo wiki was made with (those made before the column are known by the demo's prompt).
  if (!has_column(conn, "SELECT origin FROM rag_documents LIMIT 0")) {
    // The CREATE text has no origin column, so a new database gets it here too. Rows the update
    // below doesn't match keep NULL.
    exec_sql(conn, "ALTER TABLE rag_documents ADD COLUMN origin TEXT");
    exec_sql(conn,
             "UPDATE rag_documents SET origin = 'demo' WHERE original_source_path IS NULL AND project_id IN "
             "(SELECT id FROM rag_projects WHERE prompt IN ('Sample wiki for Nimbra CRM. Answer with the exact prices "
             "and facts in the documents.', 'Wiki de ejemplo de Nimbra CRM. Responde con precios y datos concretos de "
             "los documentos.'))");
  }
  if (!has_column(conn, "SELECT file_count FROM rag_linked_folders LIMIT 0")) {
    // Folders linked earlier read 0 until their row is next written with a count.
    exec_sql(conn, "ALTER TABLE rag_linked_folders ADD COLUMN file_count INTEGER NOT NULL DEFAULT 0");
  }
}

}  // namespace parlova
