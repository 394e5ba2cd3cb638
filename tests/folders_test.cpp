/*
 * Runs the folder functions against a SQLite database and checks both what they return and the
 * rows they leave. The fixture tests build a small tree through create, change it inside
 * h.db->with, then read it back with get, list or plain SQL. Refused operations go through
 * error_of, often between two snapshot calls that must match. The last test does without the
 * fixture and opens a hand-made database file to check the schema upgrade.
 */
#include <gtest/gtest.h>

#include "folders.h"
#include "support/storage_fixtures.h"
#include "storage/recordings_table.h"

namespace parlova {
namespace {

using testing::query_texts;
using testing::run_sql;
using testing::StorageHome;

// gtest builds a new fixture object for each test, so folders made in one test do not shift the
// positions expected in another.
struct FolderTree : ::testing::Test {
  StorageHome h;
  Folder create(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    return h.db->with([&](sqlite3* c) { return create_folder(c, name, parent, std::nullopt, std::nullopt); });
  }
  std::vector<Folder> list() { return folder_list_locked(*h.db); }
  // Throws on a missing id, so the test fails with that id in the message instead of dereferencing
  // an empty optional.
  Folder get(const std::string& id) {
    auto f = h.db->with([&](sqlite3* c) { return find_folder(c, id); });
    if (!f) throw std::runtime_error("no folder " + id);
    return *f;
  }
  // An empty result means the operation did not throw. Just CommandError is caught; another
  // exception type escapes and fails the test.
  std::string error_of(const std::function<void(sqlite3*)>& op) {
    try {
      h.db->with(op);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
  // Sorting by id makes two snapshots comparable as text. The ifnull calls matter because joining
  // NULL with || gives NULL, which would lose the whole row of a top-level folder. Colour and
  // project link are not included, so a change to those goes unnoticed here.
  std::string snapshot() {
    auto rows = query_texts(*h.db,
                            "SELECT id||'|'||name||'|'||ifnull(parent_id,'-')||'|'||position FROM folders ORDER BY id");
    auto recs = query_texts(*h.db, "SELECT id||'|'||ifnull(folder_id,'-') FROM recordings ORDER BY id");
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    for (const auto& r : recs) out += r + "\n";
    return out;
  }
  void add_recording(const std::string& id, const std::optional<std::string>& folder) {
    Recording r{.id = id, .title = id, .date = "2024-01-01T00:00:00+00:00", .file_path = "/" + id};
    r.folder_id = folder;
    upsert_recording(*h.db, r);
  }
};

TEST_F(FolderTree, NamesAreTrimmedAndCutAtEightyCodePoints) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  Weekly  ", "Weekly"},
      {"\u3000\u00a0Team\t\n", "Team"},
      {std::string(200, 'a') + "", std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.given).name, c.stored);
  // Each é takes two bytes in UTF-8, so a limit of 80 bytes would keep 40 of them; expecting 80
  // proves that code points are counted.
  std::string e100, e80;
  for (int i = 0; i < 100; ++i) e100 += "é";
  for (int i = 0; i < 80; ++i) e80 += "é";
  EXPECT_EQ(create(e100).name, e80);
  // The input has 81 code points: the cut drops the y and leaves the space before it at the end.
  EXPECT_EQ(create(std::string(79, 'x') + " y").name, std::string(79, 'x') + " ");  // not trimmed again
  for (const char* blank : {"", "   ", "\u2003\n"}) {
    EXPECT_EQ(error_of([&](sqlite3* c) { create_folder(c, blank, std::nullopt, std::nullopt, std::nullopt); }),
              "folder name cannot be empty");
  }
  // The name is checked before the folder is looked up.
  EXPECT_EQ(error_of([&](sqlite3* c) { rename_folder(c, "nope", "  "); }), "folder name cannot be empty");
  EXPECT_EQ(error_of([&](sqlite3* c) { rename_folder(c, "nope", "x"); }), "folder not found: nope");
}

TEST_F(FolderTree, PositionsCountPerParent) {
  auto a = create("A"), b = create("B");
  auto a1 = create("A1", a.id), a2 = create("A2", a.id), b1 = create("B1", b.id);
  EXPECT_EQ(a.position, 0);
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(a1.position, 0);
  EXPECT_EQ(a2.position, 1);
  EXPECT_EQ(b1.position, 0);
  EXPECT_EQ(a1.parent_id, a.id);
  auto before = snapshot();
  EXPECT_EQ(error_of([&](sqlite3* c) { create_folder(c, "X", std::string("ghost"), std::nullopt, std::nullopt); }),
            "folder not found: ghost");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FolderTree, ListIsFlatOrderedByPositionThenNameThenTime) {
  auto b = create("beta"), a = create("Alpha");  // positions 0 and 1
  auto child = create("zed", b.id);              // position 0 under beta
  // Now all three folders have position 0, so the name decides. The child zed is sorted together
  // with the top-level folders, not placed by its parent.
  run_sql(*h.db, "UPDATE folders SET position = 0 WHERE id = '" + a.id + "'");
  std::vector<std::string> names;
  for (const auto& f : list()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zed"}));
  Json j = to_json(get(child.id));
  std::vector<std::string> keys;
  // The expected keys are not alphabetical, so this also requires a Json type that keeps insertion
  // order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parentId", "color", "knowledgeProjectId", "position",
                                            "createdAt"}));
  EXPECT_TRUE(j["color"].is_null());
}

TEST_F(FolderTree, KnowledgeLinksToMissingProjectsReadAsAbsent) {
  run_sql(*h.db, "INSERT INTO rag_projects VALUES ('p1','P','#fff','','t','t')");
  auto f = h.db->with([](sqlite3* c) { return create_folder(c, "F", std::nullopt, "#38bdf8", "p1"); });
  EXPECT_EQ(get(f.id).knowledge_project_id, "p1");
  EXPECT_EQ(get(f.id).color, "#38bdf8");
  // The folder row still holds p1 afterwards, as the raw query shows; the link is hidden when the
  // folder is read, not erased.
  run_sql(*h.db, "DELETE FROM rag_projects");
  EXPECT_FALSE(get(f.id).knowledge_project_id);
  EXPECT_EQ(query_texts(*h.db, "SELECT knowledge_project_id FROM folders"), std::vector<std::string>{"p1"});
  // Both values are written every time: null clears.
  h.db->with([&](sqlite3* c) { update_folder_meta(c, f.id, std::nullopt, "p2"); });
  // The update above also passed p2, which has no project row, and it has to succeed without an
  // error.
  EXPECT_FALSE(get(f.id).color);
  EXPECT_EQ(error_of([&](sqlite3* c) { update_folder_meta(c, "nope", std::nullopt, std::nullopt); }),
            "folder not found: nope");
}

TEST_F(FolderTree, MovesRefuseCyclesAndGoToTheEndOfTheirSiblings) {
  auto a = create("A"), b = create("B", a.id), c = create("C", b.id), d = create("D");
  auto before = snapshot();
  // Covers the folder itself, its child and its grandchild, so a check of the direct parent alone
  // would not pass.
  for (const auto& target : {a.id, b.id, c.id}) {
    EXPECT_EQ(error_of([&](sqlite3* conn) { move_folder(conn, a.id, target); }),
              "cannot move a folder into itself or its descendants");
  }
  EXPECT_EQ(error_of([&](sqlite3* conn) { move_folder(conn, a.id, std::string("ghost")); }), "folder not found: ghost");
  EXPECT_EQ(error_of([&](sqlite3* conn) { move_folder(conn, "ghost", std::nullopt); }), "folder not found: ghost");
  EXPECT_EQ(snapshot(), before);

  h.db->with([&](sqlite3* conn) { move_folder(conn, c.id, std::nullopt); });
  EXPECT_FALSE(get(c.id).parent_id);
  EXPECT_EQ(get(c.id).position, 2);  // after A (0) and D (1)
  // The top level holds A at 0, D at 1 and C at 2, so the next free position is 3 even though A
  // itself leaves 0.
  h.db->with([&](sqlite3* conn) { move_folder(conn, a.id, std::nullopt); });
  EXPECT_EQ(get(a.id).position, 3);  // same parent: to the end
  // B's only child, C, was moved out above, so D starts again at 0.
  h.db->with([&](sqlite3* conn) { move_folder(conn, d.id, b.id); });
  EXPECT_EQ(get(d.id).parent_id, b.id);
  EXPECT_EQ(get(d.id).position, 0);
}

TEST_F(FolderTree, WalkOverACorruptTreeIsBounded) {
  auto a = create("A"), b = create("B"), x = create("X");
  // Plain SQL is needed to make A and B each other's parent, since move_folder refuses to build a
  // cycle.
  run_sql(*h.db, "UPDATE folders SET parent_id = '" + b.id + "' WHERE id = '" + a.id + "';"
                 "UPDATE folders SET parent_id = '" + a.id + "' WHERE id = '" + b.id + "'");
  // X is outside the loop, so walking up from A meets neither X nor a root; only a limit on the
  // steps can end it.
  EXPECT_EQ(error_of([&](sqlite3* c) { move_folder(c, x.id, a.id); }), "folder tree is corrupt");
  // With one-letter names the length reveals the number of steps: 1001 letters plus 1000 slashes
  // make 2001.
  EXPECT_EQ(folder_path_names(list(), a.id).size(), 1001u * 2 - 1);  // 1001 one-letter names and slashes
}

TEST_F(FolderTree, DeleteMovesChildrenAndRecordingsUpOneLevel) {
  auto top = create("Top"), mid = create("Mid", top.id), leaf = create("Leaf", mid.id), sib = create("Sib", mid.id);
  add_recording("r-mid", mid.id);
  add_recording("r-top", top.id);
  add_recording("r-leaf", leaf.id);
  // Direct children and recordings of Mid pass to Top, while r-leaf stays in Leaf because its own
  // folder survives.
  h.db->with([&](sqlite3* c) { delete_folder(c, mid.id); });
  EXPECT_EQ(get(leaf.id).parent_id, top.id);
  EXPECT_EQ(get(sib.id).parent_id, top.id);
  EXPECT_EQ(get_recording_by_id(*h.db, "r-mid")->folder_id, top.id);
  EXPECT_EQ(get_recording_by_id(*h.db, "r-leaf")->folder_id, leaf.id);

  auto grandchild = create("G", leaf.id);
  // Top has no parent, so what it held directly becomes top-level or unfiled, and G stays below
  // Leaf.
  h.db->with([&](sqlite3* c) { delete_folder(c, top.id); });
  EXPECT_FALSE(get(leaf.id).parent_id);
  EXPECT_EQ(get(grandchild.id).parent_id, leaf.id);
  EXPECT_FALSE(get_recording_by_id(*h.db, "r-top")->folder_id);
  // Five folders were created and two deleted.
  EXPECT_EQ(list().size(), 3u);
  EXPECT_EQ(error_of([&](sqlite3* c) { delete_folder(c, top.id); }), "folder not found: " + top.id);
}

TEST_F(FolderTree, DeleteThatFailsHalfWayChangesNothing) {
  auto top = create("Top"), mid = create("Mid", top.id);
  add_recording("r", mid.id);
  // Make the last statement of the delete fail.
  run_sql(*h.db, "CREATE TRIGGER no_delete BEFORE DELETE ON folders BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Together with the recording r, this gives the delete something to move before it fails. The
  // trigger does not affect inserts.
  create("Child", mid.id);
  auto before = snapshot();
  EXPECT_EQ(error_of([&](sqlite3* c) { delete_folder(c, mid.id); }), "refused");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FolderTree, AssigningRecordingsCountsChangedRows) {
  auto f = create("F");
  add_recording("r1", std::nullopt);
  add_recording("r2", std::nullopt);
  auto assign = [&](const std::vector<std::string>& ids, const std::optional<std::string>& folder) {
    return h.db->with([&](sqlite3* c) { return assign_recordings_to_folder(c, ids, folder); });
  };
  // The id ghost matches no recording, so it adds nothing to the count and raises no error, unlike
  // an unknown folder.
  EXPECT_EQ(assign({"r1", "r2", "ghost"}, f.id), 2u);
  EXPECT_EQ(get_recording_by_id(*h.db, "r1")->folder_id, f.id);
  // A repeated id counts twice, and r1 is already in this folder: SQLite counts a matched row even
  // when its value stays the same.
  EXPECT_EQ(assign({"r1", "r1"}, f.id), 2u);
  EXPECT_EQ(assign({"r1", "r2", "ghost"}, std::nullopt), 2u);
  EXPECT_FALSE(get_recording_by_id(*h.db, "r2")->folder_id);
  auto before = snapshot();
  EXPECT_EQ(error_of([&](sqlite3* c) { assign_recordings_to_folder(c, {"r1"}, std::string("ghost")); }),
            "folder not found: ghost");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FolderTree, PathNamesJoinTheAncestors) {
  auto a = create("A"), b = create("B", a.id), c = create("C", b.id);
  auto all = list();
  EXPECT_EQ(folder_path_names(all, c.id), "A/B/C");
  EXPECT_EQ(folder_path_names(all, "ghost"), "");
  // The list lacks C's parent, so the walk stops there and returns the names found so far.
  std::vector<Folder> orphaned{get(c.id)};
  EXPECT_EQ(folder_path_names(orphaned, c.id), "C");
  EXPECT_TRUE(folder_exists_locked(*h.db, b.id));
  EXPECT_FALSE(folder_exists_locked(*h.db, "ghost"));
}

TEST(FolderSchema, OlderRecordingsTableGainsTheFolderColumnOnce) {
  testing::TempHome home;
  // open_database takes no path, so the old file must lie exactly where that function looks.
  auto file = home.path() / "home" / "Parlova" / "parlova.db";
  std::filesystem::create_directories(file.parent_path());
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  // The ten columns get cid 0 to 9, so an added folder_id must appear as cid 10.
  sqlite3_exec(c,
               "CREATE TABLE recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
               "duration REAL NOT NULL, file_path TEXT NOT NULL, size INTEGER NOT NULL, transcription TEXT, "
               "utterances TEXT, preview_peaks TEXT, meeting_summary TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_close(c);
  {
    // The inner block drops the first handle, so the second open goes through the schema setup
    // again on an upgraded file.
    auto db = open_database();
    EXPECT_EQ(query_texts(*db, "SELECT name FROM pragma_table_info('recordings') WHERE cid = 10"),
              std::vector<std::string>{"folder_id"});
    // With the column present but the index gone, the second open must restore the index without
    // adding the column again, which SQLite would reject as a duplicate.
    run_sql(*db, "DROP INDEX idx_recordings_folder");
  }
  auto db = open_database();
  EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM pragma_table_info('recordings')"), std::vector<std::string>{"11"});
  EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_recordings_folder'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace parlova
