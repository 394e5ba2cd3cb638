/*
 * Exercises the storage layer through its C++ functions, without the command bridge: making the
 * schema, upgrading older databases, importing legacy JSON records, running out of disk space and
 * refusing work after a fault under the lock. open_database does the upgrade and the import while
 * opening, so a test first puts the older files in place and then opens. Opening again in the same
 * home shows what was kept and what runs just once. Tests that need file-size limits write in a
 * forked child and get its answer back as text.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>

#include "folders.h"
#include "storage/database.h"
#include "storage/library.h"
#include "storage/recordings_table.h"
#include "support/storage_fixtures.h"
#include "support/tiny_disk.h"

namespace parlova {
namespace {

using testing::query_texts;
using testing::run_sql;
using testing::StorageHome;
using testing::TempHome;
using testing::write_bytes;

// Turns a thrown std::exception into its text and a normal return into "". Tests read "" as
// success; anything not derived from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A database file made by hand, before the program opens it.
void make_database(const std::filesystem::path& file, const char* sql) {
  // sqlite3_open creates a missing file but not a missing folder.
  std::filesystem::create_directories(file.parent_path());
  sqlite3* c = nullptr;
  // A failed ASSERT leaves this helper and not the test that called it, though the test is still
  // marked as failed. ASSERT also requires the helper to return void.
  ASSERT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

// `extra` is placed just before the closing brace, so it must bring its own leading comma, as in
// `,"id":"e2"`.
std::string legacy_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"Old )" + id +
         R"(","date":"2023-01-01T10:00:00+00:00","duration":12.5,"filePath":"/x/)" + id + R"(.wav","size":100)" +
         extra + "}";
}

// Runs `body` in a child process under a file-size limit, SIGXFSZ ignored as the program
// ignores it, and returns what the body answered (or why the child did not answer).
std::string under_file_size_limit(const std::function<rlim_t()>& limit, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  // The limit holds for a whole process, so it is set in a child and the test program keeps
  // writing freely.
  if (child == 0) {
    ::close(out[0]);
    std::string answer;
    try {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG; by default the signal would
      // end the child before it could answer.
      rlimit limited{};
      ::getrlimit(RLIMIT_FSIZE, &limited);
      // limit() runs in the child just before the limit applies, so it can measure a file as it
      // stands then. Lowering the soft limit is enough, and the hard one stays as it was.
      limited.rlim_cur = limit();
      answer = ::setrlimit(RLIMIT_FSIZE, &limited) == 0 ? body() : "no limit";
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    // A pipe is no regular file, so the limit does not touch the answer. _exit then skips the exit
    // handlers and buffered output the child inherited from the test program.
    ssize_t ignored = ::write(out[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  // The loop ends when no write end is open, which is why the parent closed its own copy first.
  // Reading before waitpid also keeps a long answer from blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status));
  return answer;
}

// A write the file-size limit refuses (EFBIG) is a full disk to whoever reads the failure,
// as a write to a disk without room is: the database's own writes and the import's say
// "database or disk is full", never "disk I/O error". The limit is the database's size, so
// the first page it gains is refused; the child checks that its database met EFBIG.
TEST(StorageDb, AWriteRefusedByTheFileSizeLimitSaysTheDiskIsFull) {
  TempHome home;
  const auto file = home.path() / "home" / "Parlova" / "parlova.db";
  const auto source = home.path() / "incoming" / "call.wav";
  // Just 9600 bytes of samples, so the audio copy fits under the limit and the refused write is
  // the database's, as the EFBIG check requires.
  write_bytes(source, testing::wav_bytes({}, testing::pcm16(std::vector<std::int16_t>(4800, 1000))));
  struct Case {
    const char* what;
    std::function<void(Db&, int)> write;
  } cases[] = {
      {"a new folder",
       [](Db& db, int n) {
         db.with([&](sqlite3* c) { create_folder(c, "Folder " + std::to_string(n), std::nullopt, std::nullopt, std::nullopt); });
       }},
      {"an imported recording", [&](Db& db, int) { import_audio_file(db, source.string(), std::nullopt); }},
  };
  for (const auto& c : cases) {
    // Both cases start from a fresh database, whose size is then the limit. The source lies in
    // `incoming`, outside the folder removed here.
    std::filesystem::remove_all(home.path() / "home" / "Parlova");
    { open_database(); }  // made before the limit, which is then its size
    const std::string answer = under_file_size_limit(
        [&] { return static_cast<rlim_t>(std::filesystem::file_size(file)); },
        [&]() -> std::string {
          // The child opens its own connection, because an SQLite connection must not be carried
          // across a fork. It succeeds under the limit since opening an up-to-date database writes
          // nothing.
          auto db = open_database();
          // The first rows may still fit in free space inside existing pages; the refusal comes
          // once the file has to grow. The count keeps the loop finite should that not happen.
          for (int n = 0; n < 5000; ++n) {
            try {
              c.write(*db, n);
            } catch (const CommandError& e) {
              int err = 0;
              // Asks SQLite for the last system error on this database file, which tells the size
              // limit apart from other causes that end in the same message.
              db->with([&](sqlite3* conn) { sqlite3_file_control(conn, "main", SQLITE_FCNTL_LAST_ERRNO, &err); });
              return std::string(e.what()) + (err == EFBIG ? " (EFBIG)" : " (errno " + std::to_string(err) + ")");
            }
          }
          return "every write was taken";
        });
    EXPECT_EQ(answer, "database or disk is full (EFBIG)") << c.what;
  }
}

// An audio copy that the file-size limit cuts short says the disk is full, and leaves
// nothing in the library: neither a recording nor the hidden part of its copy.
TEST(StorageDb, AnAudioCopyCutShortSaysTheDiskIsFullAndLeavesNothing) {
  TempHome home;
  const auto source = home.path() / "incoming" / "call.wav";
  // 96000 bytes of samples against a limit of 16384, so the copy fails partway and not at its
  // first byte.
  write_bytes(source, testing::wav_bytes({}, testing::pcm16(std::vector<std::int16_t>(48000, 1000))));
  const auto recordings = home.path() / "home" / "Parlova" / "Recordings";
  std::filesystem::create_directories(recordings);
  { open_database(); }
  const std::string answer = under_file_size_limit(
      [] { return static_cast<rlim_t>(16 * 1024); },
      [&]() -> std::string {
        // The database may already be larger than the limit: the limit stops writes beyond that
        // offset, not reads, and this open has nothing to write.
        auto db = open_database();
        try {
          import_audio_file(*db, source.string(), std::nullopt);
          return "imported";
        } catch (const CommandError& e) {
          std::string left;
          // The iterator also lists names that start with a dot, so a hidden partial copy would
          // appear. Directories such as `.migrated` are not counted.
          for (const auto& entry : std::filesystem::directory_iterator(recordings)) {
            if (entry.is_regular_file()) left += " " + entry.path().filename().string();
          }
          return std::string(e.what()) + (left.empty() ? "" : "; left:" + left);
        }
      });
  EXPECT_EQ(answer, "database or disk is full");
}

TEST(StorageDb, FreshProfileGetsEveryTableIndexAndFlag) {
  TempHome home;
  ::testing::internal::CaptureStdout();
  auto db = open_database();
  // An import that moved something prints a line, so silence here means that none was reported.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "home" / "Parlova" / "parlova.db"));

  // Ordered by column position, so a column added in another place fails as well as a missing one.
  EXPECT_EQ(query_texts(*db, "SELECT name FROM pragma_table_info('recordings') ORDER BY cid"),
            (std::vector<std::string>{"id", "title", "created_at", "duration", "file_path", "size", "transcription",
                                      "utterances", "preview_peaks", "meeting_summary", "folder_id"}));
  // A new profile is marked as migrated at once, though it had no legacy files to import.
  EXPECT_EQ(query_texts(*db, "SELECT key || '=' || value FROM meta ORDER BY key"),
            (std::vector<std::string>{"json_migrated_v1=1", "meeting_summary_col_v1=1"}));
  // The list is exact: a new table has to be added here too.
  EXPECT_EQ(query_texts(*db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"folders", "meta", "rag_chunks", "rag_documents", "rag_linked_folder_documents",
                                      "rag_linked_folders", "rag_projects", "recordings"}));
  // The name pattern leaves out the indexes SQLite creates by itself for primary keys and unique
  // columns.
  EXPECT_EQ(query_texts(*db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_folders_parent", "idx_rag_chunks_document", "idx_rag_chunks_project",
                                      "idx_rag_document_hash", "idx_rag_documents_project",
                                      "idx_rag_linked_folder_documents_document", "idx_rag_linked_folders_project",
                                      "idx_recordings_date", "idx_recordings_folder"}));
  // SQLite keeps this setting per connection and normally starts with it off, so it has to be
  // turned on at each open; the cascades tested below depend on it.
  EXPECT_EQ(query_texts(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(StorageDb, ReopeningAnUpToDateDatabaseChangesNothing) {
  TempHome home;
  std::vector<std::string> before;
  {
    auto db = open_database();
    // The stored CREATE text changes when a column is added, so an upgrade that ran twice would
    // show in it.
    before = query_texts(*db, "SELECT sql FROM sqlite_master ORDER BY name");
  }
  auto db = open_database();
  EXPECT_EQ(query_texts(*db, "SELECT sql FROM sqlite_master ORDER BY name"), before);
}

// Opening an up-to-date database writes nothing at all (a start must not need room on the
// disk): the file, its change counter among its bytes, is the same before and after, and the
// marker of the summary column is still there.
TEST(StorageDb, OpeningAnUpToDateDatabaseWritesNothing) {
  TempHome home;
  const auto file = home.path() / "home" / "Parlova" / "parlova.db";
  { auto first = open_database(); }
  const std::string before = testing::read_bytes(file);
  auto db = open_database();
  // Compared inside EXPECT_TRUE so that a failure does not print two whole database files.
  EXPECT_TRUE(testing::read_bytes(file) == before) << "the database file was written";
  EXPECT_EQ(query_texts(*db, "SELECT value FROM meta WHERE key = 'meeting_summary_col_v1'"), std::vector<std::string>{"1"});
}

// An older database on a disk with no byte free still opens, its rows readable; the columns
// it lacks are added at a start that has the room.
TEST(StorageDb, AnOlderDatabaseOnADiskWithNoByteFreeOpensAndIsBroughtUpToDateLater) {
  if (!testing::TinyDisk::can_mount()) GTEST_SKIP() << testing::TinyDisk::why_not();
  TempHome home;
  // The small disk is mounted at the program's data folder, so filling it leaves the rest of the
  // temporary home writable.
  testing::TinyDisk disk(home.path() / "home" / "Parlova");
  ASSERT_TRUE(disk.mounted());
  make_database(home.path() / "home" / "Parlova" / "parlova.db",
                "CREATE TABLE recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
                "duration REAL NOT NULL, file_path TEXT NOT NULL, size INTEGER NOT NULL, transcription TEXT, "
                "utterances TEXT, preview_peaks TEXT);"
                "INSERT INTO recordings VALUES ('r1','Old','2023-01-01T00:00:00+00:00',3,'/a.wav',10,NULL,NULL,NULL);");
  ASSERT_TRUE(disk.fill()) << "the disk still takes writes";
  {
    ::testing::internal::CaptureStderr();
    std::shared_ptr<Db> db;
    // Wrapped in error_of so that a throwing open still reaches the end of the stderr capture and
    // is reported as text.
    const std::string error = error_of([&] { db = open_database(); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(error, "");
    EXPECT_NE(log.find("waits for free space: database or disk is full"), std::string::npos) << log;
    // Asks for a column the old table has; `meeting_summary` and `folder_id` could not be added
    // yet.
    EXPECT_EQ(query_texts(*db, "SELECT title FROM recordings"), std::vector<std::string>{"Old"});
  }
  disk.make_room();
  auto db = open_database();
  // The table was made with 9 columns; the two that had to wait bring it to 11.
  EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM pragma_table_info('recordings')"), std::vector<std::string>{"11"});
  EXPECT_EQ(query_texts(*db, "SELECT value FROM meta WHERE key = 'meeting_summary_col_v1'"), std::vector<std::string>{"1"});
}

TEST(StorageDb, OlderDatabaseGainsItsMissingColumnsOnce) {
  TempHome home;
  auto file = home.path() / "home" / "Parlova" / "parlova.db";
  make_database(file,
                "CREATE TABLE recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
                "duration REAL NOT NULL, file_path TEXT NOT NULL, size INTEGER NOT NULL, transcription TEXT, "
                "utterances TEXT, preview_peaks TEXT);"
                "INSERT INTO recordings VALUES ('r1','Old','2023-01-01T00:00:00+00:00',3,'/a.wav',10,NULL,NULL,NULL);"
                // knowledge documents from before the origin and folder columns
                "CREATE TABLE rag_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL, "
                "prompt TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                "CREATE TABLE rag_documents (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
                "source_path TEXT NOT NULL, content_hash TEXT NOT NULL, status TEXT NOT NULL, error TEXT, "
                "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                "INSERT INTO rag_projects VALUES ('p','P','#fff','','t','t');"
                "INSERT INTO rag_documents VALUES ('d','p','doc','/src/doc.md','h','indexed',NULL,'t','t');");
  {
    auto db = open_database();
    auto r = get_recording_by_id(*db, "r1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->meeting_summary);
    EXPECT_FALSE(r->folder_id);
    // The existing row takes its origin from `source_path`, and `folder_managed` starts at 0.
    EXPECT_EQ(query_texts(*db, "SELECT original_source_path || '|' || folder_managed FROM rag_documents"),
              std::vector<std::string>{"/src/doc.md|0"});
    // Only rows that existed when the column was added get their origin filled in.
    run_sql(*db, "INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, created_at, "
                 "updated_at) VALUES ('d2','p','n','/s2','h2','indexed','t','t')");
  }
  auto db = open_database();
  // Nine columns plus two, still 11 after a second open, so nothing was added twice.
  EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM pragma_table_info('recordings')"), std::vector<std::string>{"11"});
  // The origin of d2 is still NULL after this open, which shows that the filling-in is tied to
  // adding the column and not repeated at each start.
  EXPECT_EQ(query_texts(*db, "SELECT original_source_path FROM rag_documents WHERE id='d2'"),
            std::vector<std::string>{"NULL"});
}

// Two documents of one project, each with a chunk, and one linked folder that refers to d1: enough
// to tell a cascade from one document apart from a cascade from the whole project.
TEST(StorageDb, KnowledgeBaseCascadesRun) {
  StorageHome h;
  run_sql(*h.db,
          "INSERT INTO rag_projects VALUES ('p','P','#fff','','t','t');"
          "INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, created_at, updated_at)"
          " VALUES ('d1','p','a','/a','h1','indexed','t','t'), ('d2','p','b','/b','h2','indexed','t','t');"
          "INSERT INTO rag_chunks VALUES ('c1','p','d1',0,'x','[]','t'), ('c2','p','d2',0,'y','[]','t');"
          "INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at)"
          " VALUES ('f','p','/dir','watching','t','t');"
          "INSERT INTO rag_linked_folder_documents (folder_id, source_path, document_id) VALUES ('f','/a','d1');");
  // Takes chunk c1 and the folder's link to d1 with it, while c2 stays because it belongs to d2.
  run_sql(*h.db, "DELETE FROM rag_documents WHERE id='d1'");
  EXPECT_EQ(query_texts(*h.db, "SELECT id FROM rag_chunks"), std::vector<std::string>{"c2"});
  EXPECT_EQ(query_texts(*h.db, "SELECT count(*) FROM rag_linked_folder_documents"), std::vector<std::string>{"0"});
  // Removes what is left under the project: document d2, its chunk c2 and the linked folder.
  run_sql(*h.db, "DELETE FROM rag_projects WHERE id='p'");
  for (const char* table : {"rag_documents", "rag_chunks", "rag_linked_folders"}) {
    EXPECT_EQ(query_texts(*h.db, std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  }
  // A document of a project that does not exist is refused.
  EXPECT_NE(error_of([&] {
              run_sql(*h.db,
                      "INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, "
                      "created_at, updated_at) VALUES ('d3','nope','a','/a','h','indexed','t','t')");
            }),
            "");
}

TEST(StorageDb, LegacyRecordsAreImportedOnceAndMovedAway) {
  TempHome home;
  auto rec = home.path() / "home" / "Parlova" / "Recordings";
  write_bytes(rec / "a.json", legacy_json("a"));
  // The content is valid, so this file is passed over for its extension alone: the match is
  // case-sensitive.
  write_bytes(rec / "b.JSON", legacy_json("b"));
  write_bytes(rec / "c.json", "not json");
  write_bytes(rec / "d.json", legacy_json("d") + " trailing");
  write_bytes(rec / "e.json", legacy_json("e", R"(,"id":"e2")"));  // a key twice
  // Valid JSON, but without `size`, and a record that lacks a required field is not imported.
  write_bytes(rec / "f.json", R"({"id":"f","title":"t","date":"d","duration":1,"filePath":"/f"})");
  // A file of the same name is already in the archive folder; the move has to replace it, as the
  // byte comparison below checks.
  write_bytes(rec / ".migrated" / "a.json", "older copy");

  ::testing::internal::CaptureStdout();
  auto db = open_database();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[db] migrated 1 legacy .json recordings\n");

  auto list = list_recordings(*db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_FALSE(list[0].transcription);
  EXPECT_EQ(testing::read_bytes(rec / ".migrated" / "a.json"), legacy_json("a"));
  EXPECT_FALSE(std::filesystem::exists(rec / "a.json"));
  // Files that were not imported stay in place, so their contents are not lost.
  for (const char* left : {"b.JSON", "c.json", "d.json", "e.json", "f.json"}) {
    EXPECT_TRUE(std::filesystem::exists(rec / left)) << left;
  }
  // The flag is set although five files were left behind, so those are not tried again at later
  // starts.
  EXPECT_TRUE(meta_has_key(*db));

  // Once done, never again: a new legacy file stays where it is.
  write_bytes(rec / "g.json", legacy_json("g"));
  // Closes the first connection before the next one opens; assignment alone would open the new one
  // while the old one still existed.
  db.reset();
  db = open_database();
  EXPECT_FALSE(get_recording_by_id(*db, "g"));
}

TEST(StorageDb, LegacyRecordOverwritesItsRowButKeepsTheFolder) {
  TempHome home;
  {
    auto db = open_database();
    Recording r{.id = "a", .title = "Current", .date = "2024-01-01T00:00:00+00:00", .file_path = "/a.wav"};
    // No such folder was created, and the write is accepted all the same: a recording's
    // `folder_id` is not checked against the folders table.
    r.folder_id = "folder-1";
    upsert_recording(*db, r);
    // Without the flag the next open takes the import for not yet done and runs it again.
    run_sql(*db, "DELETE FROM meta WHERE key='json_migrated_v1'");
  }
  write_bytes(home.path() / "home" / "Parlova" / "Recordings" / "a.json", legacy_json("a"));
  ::testing::internal::CaptureStdout();
  auto db = open_database();
  ::testing::internal::GetCapturedStdout();
  auto r = get_recording_by_id(*db, "a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Old a");
  // The legacy record carries no folder, so the import overwrites the title but must leave this
  // column alone.
  EXPECT_EQ(r->folder_id, "folder-1");
}

TEST(StorageDb, FailedLegacyImportIsReportedAndRetriedAtNextStart) {
  TempHome home;
  auto rec = home.path() / "home" / "Parlova" / "Recordings";
  write_bytes(rec / "a.json", legacy_json("a"));
  // A plain file under that name keeps the archive folder from being created, so the import fails
  // after it has found work to do.
  write_bytes(rec / ".migrated", "a file where the folder should be");
  {
    ::testing::internal::CaptureStderr();
    auto db = open_database();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Just the prefix is compared, as the rest is the error's own text. The open itself must
    // succeed in spite of the failed import.
    EXPECT_EQ(err.rfind("[db] legacy migration failed (non-fatal): ", 0), 0u) << err;
    // Neither the flag nor the row may remain: the flag would prevent the retry, and the row would
    // be a half-finished import.
    EXPECT_FALSE(meta_has_key(*db));
    EXPECT_FALSE(get_recording_by_id(*db, "a"));
  }
  std::filesystem::remove(rec / ".migrated");
  ::testing::internal::CaptureStdout();
  auto db = open_database();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(meta_has_key(*db));
  EXPECT_TRUE(get_recording_by_id(*db, "a"));
}

TEST(StorageDb, EmptyRecordingsFolderIsAnImportWithNothingToDo) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "home" / "Parlova" / "Recordings");
  ::testing::internal::CaptureStdout();
  auto db = open_database();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The archive folder is made even when there is nothing to move into it.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "home" / "Parlova" / "Recordings" / ".migrated"));
  EXPECT_TRUE(meta_has_key(*db));
}

TEST(StorageDb, PoisonedLockRefusesEveryOperation) {
  StorageHome h;
  h.db->conn().poison();
  // Covers reads and writes, with ids that do not exist. The same text from all of them shows that
  // the lock is checked before anything is looked up. A new storage function belongs in this list.
  const std::vector<std::function<void()>> ops = {
      [&] { meta_has_key(*h.db); },
      [&] { mark_json_migrated(*h.db); },
      [&] { list_recordings(*h.db); },
      [&] { get_recording_by_id(*h.db, "x"); },
      [&] { upsert_recording(*h.db, Recording{}); },
      [&] { insert_recovered_recording(*h.db, "x", "/x", 1, 1); },
      [&] { set_recording_title(*h.db, "x", "t"); },
      [&] { set_recording_transcription(*h.db, "x", "t"); },
      [&] { set_recording_utterances(*h.db, "x", {}); },
      [&] { set_recording_preview_peaks(*h.db, "x", {}); },
      [&] { store_meeting_summary(*h.db, "x", MeetingSummary{}); },
      [&] { delete_recording_row(*h.db, "x"); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(error_of(ops[i]), "db poisoned") << i;
}

TEST(StorageDb, OrdinaryErrorsLeaveTheLockUsable) {
  StorageHome h;
  EXPECT_NE(error_of([&] { run_sql(*h.db, "SELECT * FROM no_such_table"); }), "");
  // An error raised through fail() inside the locked body reaches the caller with its text
  // unchanged and leaves the lock usable.
  EXPECT_EQ(error_of([&] { h.db->with([](sqlite3*) { fail("plain failure"); }); }), "plain failure");
  EXPECT_FALSE(h.db->conn().poisoned());
  EXPECT_NO_THROW(list_recordings(*h.db));
  // An unexpected fault while holding the lock does poison it.
  EXPECT_THROW(h.db->with([](sqlite3*) { throw std::logic_error("bug"); }), std::logic_error);
  // The poisoning outlasts the exception that caused it: later calls on this handle are refused
  // too. Code run under the lock should therefore report expected failures through fail(), not
  // with other exception types.
  EXPECT_EQ(error_of([&] { list_recordings(*h.db); }), "db poisoned");
}

}  // namespace
}  // namespace parlova
