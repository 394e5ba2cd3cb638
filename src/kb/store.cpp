/*
 * Stores projects, documents, chunks and linked folders in SQLite and turns them into JSON. The
 * functions share no state beyond the connection they are given, and those that create or change a
 * project or document read it back through its getter, so the caller receives stored values and
 * fresh counts. A document is first inserted, then given chunks and vectors, which marks it as
 * indexed and lets load_indexed_chunks return its rows. A project can be removed in two stages:
 * delete_rag_project_rows leaves the chunks behind, and repeated calls of delete_orphan_chunks
 * clear them in batches.
 */
#include "kb/store.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/database.h"
#include "errors.h"
#include "platform/paths.h"
#include "util/text_util.h"
#include "util/time_text.h"
#include "util/uuid.h"

namespace parlova::kb {

namespace {

// An absent value still gets its key in the object, holding an empty Json.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// NaN and infinity have no JSON number, so they become an empty Json.
Json float_json(float v) {
  if (!std::isfinite(v)) return Json();
  // Through the float's own shortest text, so 0.2f goes out as 0.2, not as its widened double.
  char buf[64];
  // 64 bytes are more than the shortest text of any float needs, so the error code is not looked
  // at. No terminator is written; r.ptr marks the end of the text.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

namespace {

// Columns are read by position in list_rag_projects, so both must change together. Counting in
// subqueries instead of joins keeps the counts independent: 3 documents with 10 chunks each give 3
// and 30, and a project without documents still appears, with zeros.
const char* const kProjectList =
    "SELECT p.id, p.name, p.color, p.prompt, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM rag_documents d WHERE d.project_id = p.id), "
    "(SELECT COUNT(*) FROM rag_chunks c WHERE c.project_id = p.id), "
    "(SELECT COUNT(*) FROM rag_documents d WHERE d.project_id = p.id AND d.status = 'indexed') "
    "FROM rag_projects p ORDER BY p.updated_at DESC";

// list_rag_documents reads these columns by position, with the chunk count last. Writing chunks or
// marking an error renews updated_at, which moves a document to the front.
const char* const kDocumentList =
    "SELECT d.id, d.project_id, d.name, d.source_path, d.original_source_path, d.status, d.error, "
    "d.content_hash, d.created_at, d.updated_at, "
    "(SELECT COUNT(*) FROM rag_chunks c WHERE c.document_id = d.id) "
    "FROM rag_documents d WHERE d.project_id = ?1 ORDER BY d.updated_at DESC";

}  // namespace

Json to_json(const RagProject& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["color"] = p.color;
  j["prompt"] = p.prompt;
  j["documentCount"] = p.document_count;
  j["indexedDocumentCount"] = p.indexed_document_count;
  j["chunkCount"] = p.chunk_count;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  return j;
}

Json to_json(const RagDocument& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["projectId"] = d.project_id;
  j["name"] = d.name;
  j["sourcePath"] = d.source_path;
  j["originalSourcePath"] = opt_json(d.original_source_path);
  j["status"] = d.status;
  j["chunkCount"] = d.chunk_count;
  j["error"] = opt_json(d.error);
  j["contentHash"] = d.content_hash;
  j["createdAt"] = d.created_at;
  j["updatedAt"] = d.updated_at;
  return j;
}

Json to_json(const RagLinkedFolder& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["projectId"] = f.project_id;
  j["path"] = f.path;
  j["status"] = f.status;
  j["lastSyncedAt"] = opt_json(f.last_synced_at);
  j["lastError"] = opt_json(f.last_error);
  j["documentCount"] = f.document_count;
  j["fileCount"] = f.file_count;
  j["errorCount"] = f.error_count;
  return j;
}

Json to_json(const RagSearchHit& h) {
  Json j = Json::object();
  j["chunkId"] = h.chunk_id;
  j["documentName"] = h.document_name;
  // These three keys are left out when absent, unlike the fields that go through opt_json.
  if (h.document_id) j["documentId"] = *h.document_id;
  if (h.chunk_index) j["chunkIndex"] = *h.chunk_index;
  if (h.source_path) j["sourcePath"] = *h.source_path;
  j["text"] = h.text;
  j["score"] = float_json(h.score);
  return j;
}

// Writes the text kept in embedding_json. For example, {1, 0.5, 1e10} becomes [1.0,0.5,1e+10]: the
// exponent already marks a float, so no fraction is added there. An empty vector gives [].
std::string embedding_to_json(const std::vector<float>& v) {
  std::string out = "[";
  char buf[64];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    // A null holds the place of a value that is not finite, so later elements keep their
    // positions.
    if (!std::isfinite(v[i])) {
      out += "null";
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    std::string_view text(buf, r.ptr - buf);
    out += text;
    // A whole number keeps a fraction so that it reads back as a float, like 1.0.
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
  }
  out += ']';
  return out;
}

std::vector<RagProject> list_rag_projects(sqlite3* db) {
  Stmt s(db, kProjectList);
  std::vector<RagProject> out;
  while (s.step()) {
    RagProject p;
    p.id = s.text(0);
    p.name = s.text(1);
    p.color = s.text(2);
    p.prompt = s.text(3);
    p.created_at = s.text(4);
    p.updated_at = s.text(5);
    p.document_count = s.integer(6);
    p.chunk_count = s.integer(7);
    p.indexed_document_count = s.integer(8);
    out.push_back(std::move(p));
  }
  return out;
}

// Searches the full list so that the counts come from the same query as in the listing; the cost
// grows with the number of projects. An unknown id ends in fail.
RagProject get_rag_project(sqlite3* db, const std::string& id) {
  for (auto& p : list_rag_projects(db)) {
    if (p.id == id) return p;
  }
  fail("Proyecto RAG no encontrado");
}

RagProject create_rag_project(sqlite3* db, const std::string& name, const std::optional<std::string>& color,
                              const std::optional<std::string>& prompt) {
  std::string id = new_uuid_v4();
  std::string now = now_rfc3339();
  // A name of nothing but whitespace counts as missing and gets the default.
  std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) trimmed = "Untitled project";
  // ?5 is used twice, so a new project has equal creation and update times.
  Stmt(db, "INSERT INTO rag_projects(id, name, color, prompt, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
      .bind(1, id)
      .bind(2, trimmed)
      .bind(3, color.value_or("#38bdf8"))
      .bind(4, prompt.value_or(""))
      .bind(5, now)
      .run();
  return get_rag_project(db, id);
}

// An absent argument keeps the stored value, while an empty string is a value and replaces it.
// updated_at is renewed even when nothing else changes.
RagProject update_rag_project(sqlite3* db, const std::string& id, const std::optional<std::string>& name,
                              const std::optional<std::string>& color, const std::optional<std::string>& prompt) {
  // Supplies the values to keep, and makes an unknown id fail before anything is written.
  RagProject current = get_rag_project(db, id);
  Stmt(db, "UPDATE rag_projects SET name = ?1, color = ?2, prompt = ?3, updated_at = ?4 WHERE id = ?5")
      .bind(1, name.value_or(current.name))
      .bind(2, color.value_or(current.color))
      .bind(3, prompt.value_or(current.prompt))
      .bind(4, now_rfc3339())
      .bind(5, id)
      .run();
  return get_rag_project(db, id);
}

// Names just the project row; what happens to rows that refer to it depends on the schema's
// foreign keys and whether the connection enforces them. An unknown id deletes nothing and is no
// error.
void delete_rag_project(sqlite3* db, const std::string& id) {
  Stmt(db, "DELETE FROM rag_projects WHERE id = ?1").bind(1, id).run();
}

namespace {

// Foreign keys off while it lives: outside any transaction, where the switch takes effect.
struct ForeignKeysOff {
  sqlite3* db;
  explicit ForeignKeysOff(sqlite3* c) : db(c) { exec_sql(db, "PRAGMA foreign_keys = OFF"); }
  // Calls SQLite directly and ignores the result, since a destructor must not throw. Enforcement
  // is on afterwards, whatever it was before.
  ~ForeignKeysOff() { sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
  // A copy would switch enforcement back on when it died, while the first object still needs it
  // off.
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
};

}  // namespace

// Removes a project but leaves its rows in rag_chunks, so the time taken does not depend on how
// much text was indexed. Until delete_orphan_chunks has removed them, those chunks name a project
// that no longer exists.
void delete_rag_project_rows(sqlite3* db, const std::string& id) {
  ForeignKeysOff off(db);
  Transaction tx(db);
  // With foreign keys off nothing cascades, so dependent rows are deleted by hand. The links go
  // first because their subqueries find them through the folders and documents deleted next.
  Stmt(db,
       "DELETE FROM rag_linked_folder_documents WHERE folder_id IN "
       "(SELECT id FROM rag_linked_folders WHERE project_id = ?1) OR document_id IN "
       "(SELECT id FROM rag_documents WHERE project_id = ?1)")
      .bind(1, id)
      .run();
  Stmt(db, "DELETE FROM rag_linked_folders WHERE project_id = ?1").bind(1, id).run();
  Stmt(db, "DELETE FROM rag_documents WHERE project_id = ?1").bind(1, id).run();
  Stmt(db, "DELETE FROM rag_projects WHERE id = ?1").bind(1, id).run();
  tx.commit();
}

namespace {

// The projects named by chunks that no longer exist: the projects named, one index step each,
// then each looked up. At most `most` of them.
std::vector<std::string> orphan_projects(sqlite3* db, std::size_t most) {
  std::vector<std::string> out;
  std::string after;
  Stmt next(db, "SELECT project_id FROM rag_chunks WHERE project_id > ?1 ORDER BY project_id LIMIT 1");
  Stmt known(db, "SELECT 1 FROM rag_projects WHERE id = ?1");
  // Each round jumps to the next greater project id, however many chunks share the current one.
  // With chunks of A, A, A, B and C and only B in rag_projects, three rounds look up A, B and C
  // and return A and C. The strict comparison guarantees progress.
  while (out.size() < most) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    next.reset();
    next.bind(1, after);
    if (!next.step()) break;
    after = next.text(0);
    known.reset();
    known.bind(1, after);
    if (!known.step()) out.push_back(after);
  }
  return out;
}

}  // namespace

// Deletes one batch from one orphaned project, to be called until it returns 0. With 2500 orphaned
// chunks and a limit of 1000, the calls return 1000, 1000, 500 and then 0. A limit of 0 is raised
// to 1, so that 0 keeps meaning that no orphans are left.
std::size_t delete_orphan_chunks(sqlite3* db, std::size_t most) {
  auto orphans = orphan_projects(db, 1);
  if (orphans.empty()) return 0;
  // The limit sits in a subquery because DELETE takes a LIMIT of its own only in specially built
  // SQLite libraries.
  Stmt(db, "DELETE FROM rag_chunks WHERE rowid IN (SELECT rowid FROM rag_chunks WHERE project_id = ?1 LIMIT ?2)")
      .bind(1, orphans.front())
      .bind(2, static_cast<std::int64_t>(std::max<std::size_t>(1, most)))
      .run();
  // Reports on the latest finished change on this connection, so no other write may come between.
  return static_cast<std::size_t>(sqlite3_changes64(db));
}

// An unknown project gives an empty list, not a failure.
std::vector<RagDocument> list_rag_documents(sqlite3* db, const std::string& project_id) {
  Stmt s(db, kDocumentList);
  s.bind(1, project_id);
  std::vector<RagDocument> out;
  while (s.step()) {
    RagDocument d;
    d.id = s.text(0);
    d.project_id = s.text(1);
    d.name = s.text(2);
    d.source_path = s.text(3);
    d.original_source_path = s.opt_text(4);
    d.status = s.text(5);
    d.error = s.opt_text(6);
    d.content_hash = s.text(7);
    d.created_at = s.text(8);
    d.updated_at = s.text(9);
    d.chunk_count = s.integer(10);
    out.push_back(std::move(d));
  }
  return out;
}

// Finds the document's project first, then picks the document from that project's list, so it
// carries the same chunk count as in the listing.
RagDocument get_rag_document(sqlite3* db, const std::string& id) {
  Stmt s(db, "SELECT project_id FROM rag_documents WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) fail("Query returned no rows");
  std::string project = s.text(0);
  for (auto& d : list_rag_documents(db, project)) {
    if (d.id == id) return d;
  }
  fail("Documento RAG no encontrado");
}

// Matches within one project; the same content in another project is a separate document.
std::optional<std::string> find_document_by_hash(sqlite3* db, const std::string& project_id, const std::string& hash) {
  Stmt s(db, "SELECT id FROM rag_documents WHERE project_id = ?1 AND content_hash = ?2");
  s.bind(1, project_id).bind(2, hash);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

RagDocument insert_rag_document(sqlite3* db, const std::string& project_id, const std::string& name,
                                const std::string& source_path, const std::optional<std::string>& original_source_path,
                                const std::string& content_hash, const std::string& status) {
  // Content already in the project is not inserted twice: the existing document comes back
  // unchanged, and the name, paths and status passed in are ignored.
  if (auto existing = find_document_by_hash(db, project_id, content_hash)) return get_rag_document(db, *existing);
  std::string id = new_uuid_v4();
  std::string now = now_rfc3339();
  // Without an original path, the source path is stored in both columns.
  Stmt(db,
       "INSERT INTO rag_documents(id, project_id, name, source_path, original_source_path, content_hash, status, "
       "error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8)")
      .bind(1, id)
      .bind(2, project_id)
      .bind(3, name)
      .bind(4, source_path)
      .bind(5, original_source_path.value_or(source_path))
      .bind(6, content_hash)
      .bind(7, status)
      .bind(8, now)
      .run();
  return get_rag_document(db, id);
}

// Chunks already stored stay in the table, but load_indexed_chunks skips them while the status is
// not 'indexed'.
void mark_document_error(sqlite3* db, const std::string& document_id, const std::string& error) {
  Stmt(db, "UPDATE rag_documents SET status = 'error', error = ?1, updated_at = ?2 WHERE id = ?3")
      .bind(1, error)
      .bind(2, now_rfc3339())
      .bind(3, document_id)
      .run();
}

// Replaces all chunks of a document, without opening a transaction. The caller should hold one, as
// replace_document_chunks does; otherwise a failure midway leaves the old chunks deleted and the
// new ones incomplete.
void write_document_chunks(sqlite3* db, const RagDocument& doc, const std::vector<std::string>& chunks,
                           const std::vector<std::vector<float>>& vectors) {
  // Checked before the delete, so a mismatch leaves the stored chunks untouched.
  if (chunks.size() != vectors.size()) fail("embedding count did not match chunk count");
  std::string now = now_rfc3339();
  Stmt(db, "DELETE FROM rag_chunks WHERE document_id = ?1").bind(1, doc.id).run();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Stmt insert(db,
                "INSERT INTO rag_chunks(id, project_id, document_id, chunk_index, text, embedding_json, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // Chunks get new ids on every write, so an id from an earlier search does not survive
    // reindexing. The index counts from 0 in list order.
    insert.bind(1, new_uuid_v4())
        .bind(2, doc.project_id)
        .bind(3, doc.id)
        .bind(4, static_cast<std::int64_t>(i))
        .bind(5, chunks[i])
        .bind(6, embedding_to_json(vectors[i]))
        .bind(7, now);
    insert.run();
  }
  // Also clears an earlier error. An empty chunk list still leaves the document indexed, with no
  // chunks.
  Stmt(db, "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?1 WHERE id = ?2")
      .bind(1, now)
      .bind(2, doc.id)
      .run();
  // Moves the project to the front of list_rag_projects.
  Stmt(db, "UPDATE rag_projects SET updated_at = ?1 WHERE id = ?2").bind(1, now).bind(2, doc.project_id).run();
}

RagDocument replace_document_chunks(sqlite3* db, const RagDocument& doc, const std::vector<std::string>& chunks,
                                    const std::vector<std::vector<float>>& vectors) {
  if (chunks.size() != vectors.size()) fail("embedding count did not match chunk count");
  {
    // The inner block ends the transaction before the document is read back.
    Transaction tx(db);
    write_document_chunks(db, doc, chunks, vectors);
    tx.commit();
  }
  // The doc passed in still has the old status and chunk count, hence the new read.
  return get_rag_document(db, doc.id);
}

// Returns the rows of indexed documents with vectors still as JSON text. The rowid order matters:
// it decides which of two equally scored chunks ranks first.
std::vector<RagChunkRow> load_indexed_chunks(sqlite3* db, const std::string& project_id) {
  Stmt s(db,
         "SELECT c.id, d.name, d.id, c.chunk_index, d.source_path, c.text, c.embedding_json "
         "FROM rag_chunks c JOIN rag_documents d ON d.id = c.document_id "
         "WHERE c.project_id = ?1 AND d.status = 'indexed' ORDER BY c.rowid");
  s.bind(1, project_id);
  std::vector<RagChunkRow> out;
  while (s.step()) {
    RagChunkRow r;
    r.chunk_id = s.text(0);
    r.document_name = s.text(1);
    r.document_id = s.text(2);
    r.chunk_index = s.integer(3);
    r.source_path = s.text(4);
    r.text = s.text(5);
    r.embedding_json = s.text(6);
    out.push_back(std::move(r));
  }
  return out;
}

RagStatusCounts rag_status_counts(sqlite3* db, const std::optional<std::string>& project_id) {
  // Binds the id only when there is one, so the SQL passed in must use ?1 exactly in that case.
  // The result of step is not needed, as COUNT(*) without grouping yields one row even for an
  // empty table.
  auto count = [&](const std::string& sql) {
    Stmt s(db, sql);
    if (project_id) s.bind(1, *project_id);
    s.step();
    return s.integer(0);
  };
  RagStatusCounts c;
  if (!project_id) {
    c.projects = count("SELECT COUNT(*) FROM rag_projects");
    c.documents = count("SELECT COUNT(*) FROM rag_documents");
    c.indexed_documents = count("SELECT COUNT(*) FROM rag_documents WHERE status = 'indexed'");
    c.chunks = count("SELECT COUNT(*) FROM rag_chunks");
    // Chunks of a deleted project still being removed are no longer counted.
    for (const auto& gone : orphan_projects(db, std::numeric_limits<std::size_t>::max())) {
      // With 500 chunks stored, 120 of them orphaned, the total comes down to 380.
      Stmt s(db, "SELECT COUNT(*) FROM rag_chunks WHERE project_id = ?1");
      s.bind(1, gone);
      s.step();
      c.chunks -= s.integer(0);
    }
  } else {
    // Set without a lookup, as the counts cover the one project asked for.
    c.projects = 1;
    c.documents = count("SELECT COUNT(*) FROM rag_documents WHERE project_id = ?1");
    c.indexed_documents = count("SELECT COUNT(*) FROM rag_documents WHERE project_id = ?1 AND status = 'indexed'");
    // The EXISTS test makes the count 0 once the project row is gone, even while its chunks await
    // removal, in line with the total above.
    c.chunks = count(
        "SELECT COUNT(*) FROM rag_chunks WHERE project_id = ?1 AND EXISTS (SELECT 1 FROM rag_projects WHERE id = ?1)");
  }
  return c;
}

// Expects a statement standing on a row whose columns follow kLinkedFolderColumns. The error count
// comes before the file count there, so reordering that list means changing the positions here.
RagLinkedFolder linked_folder_from_row(const Stmt& s) {
  RagLinkedFolder f;
  f.id = s.text(0);
  f.project_id = s.text(1);
  f.path = s.text(2);
  f.status = s.text(3);
  f.last_synced_at = s.opt_text(4);
  f.last_error = s.opt_text(5);
  f.document_count = s.integer(6);
  f.error_count = s.integer(7);
  f.file_count = s.integer(8);
  return f;
}

std::vector<RagLinkedFolder> list_project_linked_folders(sqlite3* db, const std::string& project_id) {
  Stmt s(db, std::string("SELECT ") + kLinkedFolderColumns +
                 " FROM rag_linked_folders WHERE project_id = ?1 ORDER BY path");
  s.bind(1, project_id);
  std::vector<RagLinkedFolder> out;
  while (s.step()) out.push_back(linked_folder_from_row(s));
  return out;
}

// Builds the path without creating the directory, and fails when no home is known.
std::filesystem::path projects_root_dir() {
  auto home = platform::parlova_home();
  if (!home) fail("Cannot find home dir");
  return *home / "Projects";
}

}  // namespace parlova::kb
