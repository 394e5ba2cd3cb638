/*
 * Runs the project and document store against a real SQLite database in a temporary home, so its
 * SQL, cascades and rollbacks are tested together. Each test makes a project first, adds documents
 * that start as "indexing", and gives them chunks, which turns them "indexed". Results are then
 * read back through the store's own getters or by plain SQL. Two tests go beyond that path: one
 * rebuilds an older table layout and upgrades it, the other puts files on disk and sweeps those
 * that no document names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage/database.h"
#include "kb/import.h"
#include "kb/store.h"
#include "rag.h"
#include "support/temp_home.h"

namespace parlova::kb {
namespace {

// The order of the members matters: home has to exist before db opens a file in it, and db is
// destroyed first, before the folder goes.
struct RagStore : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<Db> db = open_database_at(home.path() / "parlova.db");
  // Lends the connection to f for one call and hands back f's result by value, so what a test
  // holds afterwards does not refer to the callable's locals.
  template <class F>
  auto with(F&& f) {
    return db->with(std::forward<F>(f));
  }
  // Gives the first column of the first row, whatever the query selects, so it also reads a single
  // value such as folder_managed below. The query has to yield a row.
  std::int64_t count(const char* sql) {
    return with([&](sqlite3* c) {
      Stmt s(c, sql);
      s.step();
      return s.integer(0);
    });
  }
};

TEST_F(RagStore, ProjectsDefaultsUpdatesAndCounts) {
  auto p = with([](sqlite3* c) { return create_rag_project(c, "  Sales  ", std::nullopt, std::nullopt); });
  EXPECT_EQ(p.name, "Sales");
  EXPECT_EQ(p.color, "#38bdf8");
  EXPECT_EQ(p.prompt, "");
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(with([](sqlite3* c) { return create_rag_project(c, "   ", std::string(""), std::nullopt); }).name,
            "Untitled project");

  // An absent field keeps its stored value: the name stays "Sales" while the colour changes.
  auto u = with([&](sqlite3* c) { return update_rag_project(c, p.id, std::nullopt, std::string("#fff"), std::nullopt); });
  EXPECT_EQ(u.name, "Sales");
  EXPECT_EQ(u.color, "#fff");
  // Not strictly greater, since both writes can fall on the same timestamp.
  EXPECT_GE(u.updated_at, p.updated_at);
  EXPECT_EQ(with([](sqlite3* c) { return list_rag_projects(c); }).front().id, p.id);
  // Unlike creation, an update stores the name as given: blanks are neither trimmed nor replaced
  // by "Untitled project".
  EXPECT_EQ(with([&](sqlite3* c) { return update_rag_project(c, p.id, std::string("  "), std::nullopt, std::nullopt); }).name,
            "  ");
  EXPECT_THROW(with([](sqlite3* c) { return update_rag_project(c, "nope", std::nullopt, std::nullopt, std::nullopt); }),
               CommandError);

  // Two documents with 3 and 4 chunks.
  auto d1 = with([&](sqlite3* c) { return insert_rag_document(c, p.id, "a.md", "/copy/a", std::nullopt, "h1"); });
  auto d2 = with([&](sqlite3* c) { return insert_rag_document(c, p.id, "b.md", "/copy/b", std::string("/orig/b"), "h2"); });
  // Without an original path the document takes the path of its copy.
  EXPECT_EQ(d1.original_source_path, "/copy/a");
  EXPECT_EQ(d1.status, "indexing");
  with([&](sqlite3* c) {
    replace_document_chunks(c, d1, {"1", "2", "3"}, {{1, 0}, {0, 1}, {1, 1}});
    replace_document_chunks(c, d2, {"1", "2", "3", "4"}, {{1, 0}, {0, 1}, {1, 1}, {0, 0}});
  });
  auto listed = with([&](sqlite3* c) { return get_rag_project(c, p.id); });
  EXPECT_EQ(listed.document_count, 2);
  EXPECT_EQ(listed.chunk_count, 7);

  // The same content returns the first document unchanged.
  auto again = with([&](sqlite3* c) { return insert_rag_document(c, p.id, "other.md", "/x", std::nullopt, "h1"); });
  EXPECT_EQ(again.id, d1.id);
  EXPECT_EQ(again.name, "a.md");

  EXPECT_THROW(with([](sqlite3* c) { return get_rag_document(c, "missing"); }), CommandError);
  with([&](sqlite3* c) { delete_rag_project(c, p.id); });
  // Deleting an id that does not exist is no error. The counts below show that the first delete
  // took the documents and their chunks along.
  with([&](sqlite3* c) { delete_rag_project(c, "unknown"); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 0);
}

TEST_F(RagStore, ChunkReplacementIsAllOrNothing) {
  auto p = with([](sqlite3* c) { return create_rag_project(c, "P", std::nullopt, std::nullopt); });
  auto d = with([&](sqlite3* c) { return insert_rag_document(c, p.id, "a.md", "/a", std::nullopt, "h"); });
  EXPECT_TRUE(with([&](sqlite3* c) { return load_indexed_chunks(c, p.id); }).empty());  // still indexing
  d = with([&](sqlite3* c) { return replace_document_chunks(c, d, {"x", "y"}, {{1}, {2}}); });
  EXPECT_EQ(d.status, "indexed");
  EXPECT_EQ(d.chunk_count, 2);
  auto rows = with([&](sqlite3* c) { return load_indexed_chunks(c, p.id); });
  ASSERT_EQ(rows.size(), 2u);

  try {
    // Three texts with two vectors are refused as a whole, before the pairs could get out of step.
    with([&](sqlite3* c) { return replace_document_chunks(c, d, {"a", "b", "c"}, {{1}, {2}}); });
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "embedding count did not match chunk count");
  }
  // A failing statement half-way rolls back: the old chunks stay.
  with([](sqlite3* c) { exec_sql(c, "CREATE TRIGGER no_z BEFORE INSERT ON rag_chunks WHEN NEW.text = 'z' BEGIN SELECT RAISE(ABORT, 'refused'); END"); });
  // "ok" passes the trigger and "z" is refused, so the failure can come after part of the new set
  // is written. Two chunks and "indexed" must still be there afterwards.
  EXPECT_THROW(with([&](sqlite3* c) { return replace_document_chunks(c, d, {"ok", "z"}, {{1}, {2}}); }), CommandError);
  EXPECT_EQ(with([&](sqlite3* c) { return get_rag_document(c, d.id); }).chunk_count, 2);
  EXPECT_EQ(with([&](sqlite3* c) { return get_rag_document(c, d.id); }).status, "indexed");

  // Empty lists are valid input: the document ends up indexed with no chunks.
  d = with([&](sqlite3* c) { return replace_document_chunks(c, d, {}, {}); });
  EXPECT_EQ(d.status, "indexed");
  EXPECT_EQ(d.chunk_count, 0);
  with([&](sqlite3* c) { mark_document_error(c, d.id, "broken"); });
  EXPECT_EQ(with([&](sqlite3* c) { return get_rag_document(c, d.id); }).error, "broken");
}

TEST_F(RagStore, SchemaUpgradesOlderDocumentsOnce) {
  with([](sqlite3* c) {
    // The tables that refer to documents are dropped before rag_documents itself. The new table
    // lacks original_source_path and folder_managed, which the upgrade has to add and fill for the
    // row already there.
    exec_sql(c,
             "DROP TABLE rag_linked_folder_documents; DROP TABLE rag_chunks; DROP TABLE rag_documents;"
             "CREATE TABLE rag_documents (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
             "source_path TEXT NOT NULL, content_hash TEXT NOT NULL, status TEXT NOT NULL, error TEXT, "
             "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
             "FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE);"
             "INSERT INTO rag_projects VALUES ('p', 'P', '#000', '', 't', 't');"
             "INSERT INTO rag_documents VALUES ('d', 'p', 'a.md', '/old/a.md', 'h', 'indexed', NULL, 't', 't');");
    // The second call finds the columns and indexes in place and must leave them alone; adding a
    // column twice is an error in SQLite.
    init_rag_schema(c);
    init_rag_schema(c);
  });
  auto d = with([](sqlite3* c) { return get_rag_document(c, "d"); });
  EXPECT_EQ(d.original_source_path, "/old/a.md");
  EXPECT_EQ(count("SELECT folder_managed FROM rag_documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_rag_%'"), 6);
}

// The copies at start are matched to their documents by name, so a data folder that was moved
// (its rows still name the old place) keeps them; a copy no document names still goes.
TEST_F(RagStore, CopiesOfAMovedDataFolderSurviveTheSweep) {
  auto p = with([](sqlite3* c) { return create_rag_project(c, "P", std::nullopt, std::nullopt); });
  const auto dir = project_documents_dir(p.id);
  std::filesystem::create_directories(dir);
  // Both names have the same shape, 64 letters and ".md", so what decides between them is whether
  // a document's path ends in that name.
  const std::string named = std::string(64, 'a') + ".md", unnamed = std::string(64, 'b') + ".md";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the sweep.
  for (const auto& name : {named, unnamed}) std::ofstream(dir / name) << "text";
  with([&](sqlite3* c) {
    return insert_rag_document(c, p.id, "notes.md", "/home/before-the-move/Parlova/Projects/" + p.id + "/Documents/" + named,
                               std::nullopt, "hash", "ready");
  });
  EXPECT_EQ(sweep_document_copies(*db), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / named));
  EXPECT_FALSE(std::filesystem::exists(dir / unnamed));
}

}  // namespace
}  // namespace parlova::kb
