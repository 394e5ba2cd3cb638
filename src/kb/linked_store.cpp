/*
 * Keeps the rows of linked folders, of the files in them and of the documents those files point
 * to. A sync loads its picture with load_folder_sync_state and later stores its result with
 * write_folder_sync, in one transaction. Several file rows, even of different folders, may share
 * one document, so a document is deleted or retired after asking which rows still hold it. The
 * folder_managed flag separates documents made for a folder, deleted once unreferenced, from
 * manual imports, which outlive the folder. Functions given a Db run their own db.with block;
 * those given a connection work inside their caller's.
 */
#include "kb/linked_store.h"

#include <map>

#include "storage/database.h"
#include "errors.h"
#include "kb/chunk_stage.h"
#include "kb/linked_errors.h"
#include "util/sha256.h"
#include "util/time_text.h"
#include "util/uuid.h"

namespace parlova::kb {

namespace {

std::int64_t i64(bool b) { return b ? 1 : 0; }

// Documents this folder's rows point to that no active row of a live folder holds any more.
const char* const kRetireDocuments =
    "UPDATE rag_documents SET status = 'unavailable', updated_at = ?1 "
    "WHERE id IN (SELECT document_id FROM rag_linked_folder_documents WHERE folder_id = ?2) "
    "AND status <> 'unavailable' "
    "AND NOT EXISTS (SELECT 1 FROM rag_linked_folder_documents m JOIN rag_linked_folders f ON f.id = m.folder_id "
    "WHERE m.document_id = rag_documents.id AND m.active = 1 AND f.status IN ('watching', 'indexing', 'error'))";

// The same after a sync's write, which leaves the folder live: a document of one of its active
// rows is held by it, so only those of its inactive rows are looked at.
const char* const kRetireReleasedDocuments =
    "UPDATE rag_documents SET status = 'unavailable', updated_at = ?1 "
    "WHERE id IN (SELECT document_id FROM rag_linked_folder_documents WHERE folder_id = ?2 AND active = 0) "
    "AND status <> 'unavailable' "
    "AND NOT EXISTS (SELECT 1 FROM rag_linked_folder_documents m JOIN rag_linked_folders f ON f.id = m.folder_id "
    "WHERE m.document_id = rag_documents.id AND m.active = 1 AND f.status IN ('watching', 'indexing', 'error'))";

}  // namespace

RagLinkedFolder get_linked_folder(sqlite3* c, const std::string& folder_id) {
  Stmt s(c, std::string("SELECT ") + kLinkedFolderColumns + " FROM rag_linked_folders WHERE id = ?1");
  s.bind(1, folder_id);
  // linked_error_code knows this wording and turns it into "folderGone", so it must stay as it is.
  if (!s.step()) fail("Query returned no rows");
  return linked_folder_from_row(s);
}

std::string db_linked_folder_project_id(Db& db, const std::string& folder_id) {
  return db.with([&](sqlite3* c) {
    Stmt s(c, "SELECT project_id FROM rag_linked_folders WHERE id = ?1");
    s.bind(1, folder_id);
    if (!s.step()) fail("Query returned no rows");
    return s.text(0);
  });
}

std::vector<std::string> db_list_linked_folder_ids(Db& db) {
  return db.with([](sqlite3* c) {
    Stmt s(c, "SELECT id FROM rag_linked_folders ORDER BY project_id, path");
    std::vector<std::string> ids;
    while (s.step()) ids.push_back(s.text(0));
    return ids;
  });
}

// Clears the last error but leaves the counts and the time of the last sync as they were, so they
// keep describing the previous pass.
void mark_folder_indexing(Db& db, const std::string& folder_id) {
  db.with([&](sqlite3* c) {
    Stmt(c, "UPDATE rag_linked_folders SET status = 'indexing', last_error = NULL, updated_at = ?1 WHERE id = ?2")
        .bind(1, now_rfc3339())
        .bind(2, folder_id)
        .run();
  });
}

// Reports whether anything really changed: the same failure met again writes no row, keeps
// updated_at and returns false.
FolderOutcome mark_folder_unavailable(Db& db, const std::string& folder_id, const std::string& error) {
  return db.with([&](sqlite3* c) {
    Transaction tx(c, "BEGIN DEFERRED");
    bool changed = false;
    // "IS" also compares a NULL last_error. With "=" the condition would turn NULL for an
    // unavailable folder without an error text, and the row would not be updated.
    Stmt folder(c,
                "UPDATE rag_linked_folders SET status = 'unavailable', last_error = ?1, error_count = 1, "
                "document_count = 0, file_count = 0, updated_at = ?2 WHERE id = ?3 AND NOT (status = 'unavailable' "
                "AND last_error IS ?1 AND error_count = 1 AND document_count = 0 AND file_count = 0)");
    folder.bind(1, error).bind(2, now_rfc3339()).bind(3, folder_id).run();
    // Has to be read before the next UPDATE, which replaces the count.
    changed = sqlite3_changes(c) > 0;
    // Must follow the folder's own update: now that its status is 'unavailable', its active rows
    // no longer hold a document. One that an active row of another live folder holds keeps its
    // status.
    Stmt(c, kRetireDocuments).bind(1, now_rfc3339()).bind(2, folder_id).run();
    changed = changed || sqlite3_changes(c) > 0;
    tx.commit();
    return FolderOutcome{get_linked_folder(c, folder_id), changed};
  });
}

// Linking a path the project already links returns the existing folder's id and writes nothing.
// Otherwise the path must neither contain nor lie inside another linked folder of the same
// project; other projects are not looked at.
std::string link_folder_rows(Db& db, const std::string& project_id, const std::string& canonical_path) {
  return db.with([&](sqlite3* c) {
    {
      Stmt p(c, "SELECT 1 FROM rag_projects WHERE id = ?1");
      p.bind(1, project_id);
      if (!p.step()) fail("Proyecto RAG no encontrado");
    }
    std::vector<std::pair<std::string, std::string>> folders;
    {
      Stmt s(c, "SELECT id, path FROM rag_linked_folders WHERE project_id = ?1");
      s.bind(1, project_id);
      while (s.step()) folders.emplace_back(s.text(0), s.text(1));
    }
    // The whole list is searched for an equal path before overlaps are tested, because equal paths
    // overlap too and would fail below instead of returning their id.
    for (const auto& [id, path] : folders) {
      if (paths_equal_normalized(path, canonical_path)) return id;
    }
    for (const auto& f : folders) {
      if (paths_overlap(f.second, canonical_path)) fail_overlap(f.second, canonical_path);
    }
    std::string id = new_uuid_v4();
    Stmt(c,
         "INSERT INTO rag_linked_folders(id, project_id, path, status, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'indexing', ?4, ?4)")
        .bind(1, id)
        .bind(2, project_id)
        .bind(3, canonical_path)
        .bind(4, now_rfc3339())
        .run();
    return id;
  });
}

void unlink_linked_folder(Db& db, const std::string& folder_id) {
  db.with([&](sqlite3* c) {
    // One transaction: an unlink that fails half-way leaves the folder and its documents as
    // they were, never a folder without rows or documents without their folder.
    Transaction tx(c);
    // Collected before the rows go, since afterwards nothing tells which documents the folder
    // held.
    std::vector<std::string> documents;
    {
      Stmt s(c, "SELECT DISTINCT document_id FROM rag_linked_folder_documents WHERE folder_id = ?1");
      s.bind(1, folder_id);
      while (s.step()) documents.push_back(s.text(0));
    }
    // Deleted ahead of the loop so that the EXISTS query there finds the rows of other folders
    // alone.
    Stmt(c, "DELETE FROM rag_linked_folder_documents WHERE folder_id = ?1").bind(1, folder_id).run();
    Stmt(c, "DELETE FROM rag_linked_folders WHERE id = ?1").bind(1, folder_id).run();
    Stmt managed(c, "SELECT folder_managed FROM rag_documents WHERE id = ?1");
    Stmt referenced(c, "SELECT EXISTS(SELECT 1 FROM rag_linked_folder_documents WHERE document_id = ?1)");
    for (const auto& id : documents) {
      managed.reset();
      managed.bind(1, id);
      if (!managed.step()) continue;
      bool folder_managed = managed.integer(0) != 0;
      referenced.reset();
      referenced.bind(1, id);
      referenced.step();
      bool still_referenced = referenced.integer(0) != 0;
      // A managed document goes with its last row, chunks included, and stays while another folder
      // points to it. A manual import always stays; if it was 'unavailable' it becomes 'indexed'
      // again, while any other status, such as a failure of its own, is left alone.
      if (folder_managed && !still_referenced) {
        Stmt(c, "DELETE FROM rag_chunks WHERE document_id = ?1").bind(1, id).run();
        Stmt(c, "DELETE FROM rag_documents WHERE id = ?1").bind(1, id).run();
      } else if (!folder_managed) {
        Stmt(c,
             "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?1 "
             "WHERE id = ?2 AND status = 'unavailable'")
            .bind(1, now_rfc3339())
            .bind(2, id)
            .run();
      }
    }
    tx.commit();
  });
}

// Reads the folder, its file rows (inactive ones too) and every document of the project, not just
// those this folder points to.
FolderSyncState load_folder_sync_state(sqlite3* c, const std::string& folder_id) {
  FolderSyncState state;
  try {
    state.folder = get_linked_folder(c, folder_id);
  } catch (const CommandError&) {
    // Replaces the wording for a missing row; both wordings lead to the code "folderGone".
    fail("linked folder not found");
  }
  {
    Stmt s(c,
           "SELECT m.source_path, m.document_id, m.source_size, m.modified_nanos, m.active, m.error "
           "FROM rag_linked_folder_documents m WHERE m.folder_id = ?1");
    s.bind(1, folder_id);
    while (s.step()) {
      LinkedFileRow r;
      r.source_path = s.text(0);
      r.document_id = s.text(1);
      std::int64_t size = s.integer(2);
      // A negative stored size would turn into a huge number when cast to unsigned.
      r.source_size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
      r.modified_nanos = s.integer(3);
      r.active = s.integer(4) != 0;
      r.error = s.opt_text(5);
      state.rows.push_back(std::move(r));
    }
  }
  {
    Stmt s(c,
           "SELECT id, source_path, original_source_path, content_hash, folder_managed, status, error "
           "FROM rag_documents WHERE project_id = ?1");
    s.bind(1, state.folder.project_id);
    while (s.step()) {
      SyncDocumentRow d;
      d.id = s.text(0);
      d.source_path = s.text(1);
      d.original_source_path = s.opt_text(2);
      d.content_hash = s.text(3);
      d.folder_managed = s.integer(4) != 0;
      d.status = s.text(5);
      d.error = s.opt_text(6);
      state.documents.push_back(std::move(d));
    }
  }
  return state;
}

// Two failures and one skipped entry give an error count of 3, the first failure's message and the
// status "error". The same result from an unfinished pass keeps count and message but has the
// status "indexing".
FolderVerdict folder_verdict(const FolderSyncWrite& w) {
  FolderVerdict v;
  v.error_count = static_cast<std::int64_t>(w.failures.size() + w.skipped);
  if (!w.failures.empty()) {
    v.last_error = w.failures.front().message;
  } else if (w.skipped > 0) {
    v.last_error = "Some files could not be read or exceeded the 32 MiB limit";
  }
  v.status = !w.complete ? "indexing" : v.error_count > 0 ? "error" : "watching";
  return v;
}

// The order of the steps matters: file rows are settled first, then the folder's status, then the
// documents' statuses that depend on both, and the document count last. Any exception before the
// commit is meant to leave the previous state, so no step may commit on its own.
RagLinkedFolder write_folder_sync(sqlite3* c, const FolderSyncState& state, const FolderSyncWrite& w) {
  const std::string& folder_id = state.folder.id;
  const std::string& project_id = state.folder.project_id;
  // Holds pointers into state.rows, which must not change while they are in use. It shows the rows
  // as they were loaded, not as this function has since written them.
  std::map<std::string, const LinkedFileRow*> loaded;
  for (const auto& r : state.rows) loaded[r.source_path] = &r;

  Transaction tx(c, "BEGIN DEFERRED");
  // Asks the database rather than the loaded state, so it also finds documents inserted earlier in
  // this loop: of two new files with equal content, the second finds the document of the first.
  Stmt by_hash(c, "SELECT id FROM rag_documents WHERE project_id = ?1 AND content_hash = ?2");
  Stmt by_id(c, "SELECT folder_managed, original_source_path, content_hash FROM rag_documents WHERE id = ?1");
  // Looks for an active row, in any folder, that holds the document for a file other than the one
  // at hand.
  Stmt shared(c,
              "SELECT 1 FROM rag_linked_folder_documents WHERE document_id = ?1 AND active = 1 "
              "AND NOT (folder_id = ?2 AND source_path = ?3) LIMIT 1");
  Stmt insert_doc(c,
                  "INSERT INTO rag_documents(id, project_id, name, source_path, original_source_path, folder_managed, "
                  "content_hash, status, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, 'indexing', "
                  "NULL, ?7, ?7)");
  Stmt update_doc(c,
                  "UPDATE rag_documents SET name = ?1, source_path = ?2, original_source_path = ?3, content_hash = ?4, "
                  "status = 'indexing', error = NULL, updated_at = ?5 WHERE id = ?6");
  // The condition spares documents that are already indexed without an error, so their updated_at
  // does not move.
  Stmt mark_indexed(c,
                    "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?1 "
                    "WHERE id = ?2 AND (status <> 'indexed' OR error IS NOT NULL)");
  // A file that had a row gets it back: the conflict on folder and path makes it active again and
  // clears its error.
  Stmt upsert_row(c,
                  "INSERT INTO rag_linked_folder_documents(folder_id, source_path, document_id, source_size, "
                  "modified_nanos, active, error) VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL) "
                  "ON CONFLICT(folder_id, source_path) DO UPDATE SET document_id = excluded.document_id, "
                  "source_size = excluded.source_size, modified_nanos = excluded.modified_nanos, active = 1, error = NULL");

  // Documents that a row of this folder pointed to before being pointed elsewhere.
  std::set<std::string> former;

  for (const auto& p : w.prepared) {
    std::string target = p.document_id;
    if (!p.content_hash.empty()) {
      by_hash.reset();
      by_hash.bind(1, project_id).bind(2, p.content_hash);
      // Content the project already holds wins over the id the file was prepared with, so equal
      // files share one document.
      if (by_hash.step()) target = by_hash.text(0);
    }
    by_id.reset();
    by_id.bind(1, target);
    bool exists = by_id.step();
    bool managed = exists && by_id.integer(0) != 0;
    auto original = exists ? by_id.opt_text(1) : std::nullopt;
    std::string stored_hash = exists ? by_id.text(2) : std::string();

    // Insert makes a new managed document, Own rewrites the one found, and Attach changes nothing
    // in it and merely points the file row to it.
    enum class Mode { Insert, Own, Attach } mode;
    if (!exists) {
      // Content that was never read cannot make a document: the file is read on the next pass.
      if (!p.has_chunks) continue;
      mode = Mode::Insert;
    } else if (!managed) {
      // A manual import belongs to this file when the file is its recorded original, or when it
      // was to be adopted and the hash lookup did not lead to a different document.
      bool own_file = (p.adopt && target == p.document_id) || original == p.source_key;
      if (own_file) {
        mode = Mode::Own;
      } else if (stored_hash == p.content_hash || !p.has_chunks) {
        // Same content, or nothing new to write: the import can serve the file as it is. With
        // different content the file gets a managed document, so the import's text is not
        // overwritten.
        mode = Mode::Attach;
      } else {
        mode = Mode::Insert;
      }
    } else {
      mode = Mode::Own;
      // The hashes differ here just when no document had the new content. If files a and b share a
      // document and a changes, b's active row is found, so a gets a new document and b keeps the
      // old text.
      if (p.has_chunks && stored_hash != p.content_hash) {
        shared.reset();
        shared.bind(1, target).bind(2, folder_id).bind(3, p.source_key);
        // Another file still holds this content: the changed file gets a document of its own.
        if (shared.step()) mode = Mode::Insert;
      }
    }

    std::string now = now_rfc3339();
    if (mode == Mode::Insert) {
      // The id already names a document that must stay as it is. If it named none, the new
      // document takes it unchanged.
      if (exists) target = new_uuid_v4();
      insert_doc.reset();
      insert_doc.bind(1, target)
          .bind(2, project_id)
          .bind(3, p.name)
          .bind(4, p.source_key)
          .bind(5, p.source_key)
          .bind(6, p.content_hash)
          .bind(7, now);
      insert_doc.run();
    } else if (mode == Mode::Own) {
      // The new hash is stored only along with new chunks; otherwise the old one stays, so the
      // hash keeps describing the text that was indexed. A managed document points straight at the
      // file, a manual import at the path prepared for it.
      update_doc.reset();
      update_doc.bind(1, p.name)
          .bind(2, managed ? p.source_key : p.source_path)
          .bind(3, p.source_key)
          .bind(4, p.has_chunks ? p.content_hash : stored_hash)
          .bind(5, now)
          .bind(6, target);
      update_doc.run();
    }
    if (p.has_chunks && mode != Mode::Attach) {
      // Chunks go under the target chosen above, which may differ from the id the file was
      // prepared with.
      RagDocument doc;
      doc.id = target;
      doc.project_id = project_id;
      if (p.stage) {
        p.stage->write_into(c, doc);
      } else {
        write_document_chunks(c, doc, p.chunks, p.vectors);
      }
    } else if (!w.complete && mode != Mode::Attach) {
      // An attached document is another import's: whether it is searchable is that
      // import's to say, and marking it here would list a document with no chunks.
      mark_indexed.reset();
      // The update above set the status to 'indexing', and an unfinished pass skips the
      // folder-wide statement that would lift it, so a document without new chunks is set back
      // here.
      mark_indexed.bind(1, now).bind(2, target);
      mark_indexed.run();
    }

    auto row = loaded.find(p.source_key);
    const LinkedFileRow* r = row == loaded.end() ? nullptr : row->second;
    // Remembers the document this file leaves behind; whether it still has a holder can be told
    // once all rows are written.
    if (r && r->document_id != target) former.insert(r->document_id);
    // An unchanged file costs no write to its row: document, size and time must match, and the row
    // must be active and without error.
    bool row_current = r && r->active && !r->error && r->document_id == target && r->source_size == p.size &&
                       r->modified_nanos == p.modified_nanos;
    if (!row_current) {
      upsert_row.reset();
      upsert_row.bind(1, folder_id)
          .bind(2, p.source_key)
          .bind(3, target)
          .bind(4, static_cast<std::int64_t>(p.size))
          .bind(5, p.modified_nanos);
      upsert_row.run();
    }
  }

  for (const auto& f : w.failures) {
    auto row = loaded.find(f.source_key);
    // A failed file without a row has no document to point to, so it shows up in the folder's
    // error count and nowhere else.
    if (row == loaded.end()) continue;
    if (!row->second->active && row->second->error == f.message) continue;
    // The row keeps its document_id while inactive, so the link to the document is not lost with
    // one failed read.
    Stmt(c, "UPDATE rag_linked_folder_documents SET active = 0, error = ?1 WHERE folder_id = ?2 AND source_path = ?3")
        .bind(1, f.message)
        .bind(2, folder_id)
        .bind(3, f.source_key)
        .run();
  }

  for (const auto& r : state.rows) {
    // Rows of files no longer listed are released without an error, unless they already were. This
    // runs after an unfinished pass too, so `seen` must hold the whole listing, failed files
    // included; a failed file missing from it would lose the error just stored.
    if (w.seen.count(r.source_path) || (!r.active && !r.error)) continue;
    Stmt(c, "UPDATE rag_linked_folder_documents SET active = 0, error = NULL WHERE folder_id = ?1 AND source_path = ?2")
        .bind(1, folder_id)
        .bind(2, r.source_path)
        .run();
  }

  auto verdict = folder_verdict(w);
  {
    std::string now = now_rfc3339();
    // The time of the last sync moves only when the pass was complete; the counts, the error and
    // the status are written either way.
    Stmt(c,
         "UPDATE rag_linked_folders SET status = ?1, last_synced_at = CASE WHEN ?6 THEN ?2 ELSE last_synced_at END, "
         "last_error = ?3, error_count = ?4, file_count = ?7, updated_at = ?2 WHERE id = ?5")
        .bind(1, verdict.status)
        .bind(2, now)
        .bind(3, verdict.last_error)
        .bind(4, verdict.error_count)
        .bind(5, folder_id)
        .bind(6, i64(w.complete))
        .bind(7, static_cast<std::int64_t>(w.seen.size()))
        .run();
  }
  // Every file listed without failure leaves its document 'indexed' with a fresh time, the
  // unchanged ones included: one statement for the whole folder, however many files it
  // holds. A sync stopped half-way has not looked at all of them and touches only those it
  // prepared. A manual import the folder only attached to keeps its own failure.
  if (w.complete) {
    // Runs after the loops above because it relies on their active flags: files that failed or
    // vanished no longer count.
    Stmt(c,
         "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?1 WHERE id IN "
         "(SELECT document_id FROM rag_linked_folder_documents WHERE folder_id = ?2 AND active = 1) "
         "AND (folder_managed = 1 OR status <> 'error')")
        .bind(1, now_rfc3339())
        .bind(2, folder_id)
        .run();
  }

  // A document left without any file row holds text that no file has any more.
  Stmt referenced(c, "SELECT EXISTS(SELECT 1 FROM rag_linked_folder_documents WHERE document_id = ?1)");
  // Has to wait until all file rows are final. If two files swapped documents, both documents are
  // in the set, yet each is still referenced and stays.
  for (const auto& id : former) {
    referenced.reset();
    referenced.bind(1, id);
    referenced.step();
    if (referenced.integer(0) != 0) continue;
    by_id.reset();
    by_id.bind(1, id);
    if (!by_id.step()) continue;
    if (by_id.integer(0) != 0) {
      Stmt(c, "DELETE FROM rag_chunks WHERE document_id = ?1").bind(1, id).run();
      Stmt(c, "DELETE FROM rag_documents WHERE id = ?1").bind(1, id).run();
    } else {
      // A manual import is never deleted here; at most its 'unavailable' status is lifted.
      Stmt(c,
           "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?1 "
           "WHERE id = ?2 AND status = 'unavailable'")
          .bind(1, now_rfc3339())
          .bind(2, id)
          .run();
    }
  }

  // Relies on the status written above: each one a verdict can give counts as live, so this
  // folder's active rows still hold their documents. Those held by no active row, such as the
  // document of a deleted file, become 'unavailable'.
  Stmt(c, kRetireReleasedDocuments).bind(1, now_rfc3339()).bind(2, folder_id).run();
  // Comes last because it counts 'indexed' documents, a status the steps above may change. Two
  // files sharing one document count once.
  Stmt(c,
       "UPDATE rag_linked_folders SET document_count = (SELECT COUNT(DISTINCT d.id) FROM "
       "rag_linked_folder_documents m JOIN rag_documents d ON d.id = m.document_id WHERE m.folder_id = ?1 "
       "AND m.active = 1 AND d.status = 'indexed') WHERE id = ?1")
      .bind(1, folder_id)
      .run();
  tx.commit();
  return get_linked_folder(c, folder_id);
}

// Digests the folders and their files in a fixed order, so equal signatures mean the same paths,
// statuses, errors and content hashes. Sizes and times are left out: a sync that merely refreshes
// times gives the same signature.
std::string linked_folders_signature(sqlite3* c, const std::string& project_id) {
  std::string text;
  // The NUL after each value keeps neighbours apart: "ab" and "c" would otherwise read the same as
  // "a" and "bc".
  auto field = [&text](std::string_view v) {
    text += v;
    text += '\0';
  };
  Stmt folders(c,
               "SELECT id, path, status, COALESCE(last_error, ''), error_count FROM rag_linked_folders "
               "WHERE project_id = ?1 ORDER BY path");
  folders.bind(1, project_id);
  // Prepared once and run again for each folder; SQLite needs the reset before new values can be
  // bound.
  Stmt sources(c,
               "SELECT m.source_path, m.active, COALESCE(m.error, ''), d.content_hash, d.status "
               "FROM rag_linked_folder_documents m JOIN rag_documents d ON d.id = m.document_id "
               "WHERE m.folder_id = ?1 ORDER BY m.source_path");
  while (folders.step()) {
    std::string id = folders.text(0);
    field("folder");
    field(id);
    field(folders.text(1));
    field(folders.text(2));
    field(folders.text(3));
    text += std::to_string(folders.integer(4));
    text += '\n';
    sources.reset();
    sources.bind(1, id);
    while (sources.step()) {
      field("source");
      field(sources.text(0));
      field(std::to_string(sources.integer(1)));
      field(sources.text(2));
      field(sources.text(3));
      text += sources.text(4);
      text += '\n';
    }
  }
  return sha256_hex(text);
}

}  // namespace parlova::kb
