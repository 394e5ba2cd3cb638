/*
 * Tests linked folders from the bottom up: path comparison and the tree walk first, then whole
 * syncs driven through the commands. The LinkedFolders fixture holds one test core whose database,
 * engine, folder service and event queue are shared by commands, direct kb syncs and periodic
 * passes, so a change made by one route shows in the others. A typical test writes files, links
 * the folder, drains the events, changes the disk, syncs again and compares documents, search hits
 * and events. Events pile up until they are read, so a test that counts them drains the queue just
 * before the step it measures.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "storage/database.h"
#include "kb/linked_scan.h"
#include "kb/linked_store.h"
#include "kb/linked_sync.h"
#include "kb/pdf_text.h"
#include "kb/tree_walk.h"
#include "rag_folders.h"
#include "support/rag_fixtures.h"
#include "support/test_core.h"
#include "util/sha256.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// A file of the given size without writing its bytes.
void sparse_file(const fs::path& p, std::uint64_t size) {
  // open() does not create parent directories, so they come first. Growing the file with ftruncate
  // leaves a hole that reads as zeros, which is why a file above the 32 MiB limit costs next to no
  // disk. A failed ASSERT returns from this helper alone; the calling test goes on.
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Bumps the modification time so that a rewrite within the same clock tick is still seen.
void touch_later(const fs::path& p, int seconds) {
  // The shift starts from the file's present time, which a rewrite has just reset to now. A second
  // rewrite of the same file therefore needs a larger step: after now+5 from the first, a quick
  // second one with +5 could land on nearly the same time, while +10 lies clearly beyond it.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

// ---- paths and scan ---------------------------------------------------------------------

TEST(LinkedPaths, CompareByWholeComponentsAndCase) {
  // Equal paths count as overlapping too. A shared text prefix is not enough for an overlap:
  // "notes" and "notes-old" differ as components, while "notes/2024" lies under "notes".
  struct Case {
    const char *a, *b;
    bool equal, overlap;
  } cases[] = {
      {"/home/u/Notes", "/home/u/Notes", true, true},
      {"/home/u/Notes/", "/home/u//Notes", true, true},
      {"/home/u/./Notes", "/home/u/Notes", true, true},
      {"/home/u/Notes", "/home/u/notes", false, false},  // two folders on this platform
      {"/home/u/notes", "/home/u/notes-old", false, false},
      {"/home/u/notes", "/home/u/notes/2024", false, true},
      {"/home/u/notes/2024", "/home/u", false, true},
      {"/", "/home", false, true},
      {"notes", "/notes", false, false},
  };
  for (const auto& c : cases) {
    // Equality is checked in the order written, overlap in both orders, because a parent given
    // second must be found just as one given first.
    EXPECT_EQ(kb::paths_equal_normalized(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(kb::paths_overlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    EXPECT_EQ(kb::paths_overlap(c.b, c.a), c.overlap) << c.b << " vs " << c.a;
  }
  // Neither path exists, so there is no file on disk to compare and the answer has to come from
  // the spelling: a doubled slash is the same path, another letter case is not.
  EXPECT_TRUE(kb::same_file_path("/no/such/dir/a.md", "/no/such//dir/a.md"));
  EXPECT_FALSE(kb::same_file_path("/no/such/dir/a.md", "/no/such/dir/A.md"));
}

TEST(LinkedPaths, OrderSupportAndTimes) {
  // Plain string order would put "/r/a.md" before "/r/a/b.md", since '.' (0x2E) sorts below '/'
  // (0x2F). By components "a" is compared with "a.md" and, being its prefix, comes first, so a
  // folder's content precedes the file named like it. Components compare by bytes: "A" before "a",
  // and the two-byte letter starting with 0xC3 last.
  std::vector<std::string> paths = {"/r/notes.md", "/r/a.md", "/r/notes/a.md", "/r/a/b.md", "/r/A.md", "/r/\xC3\xA9.md"};
  std::stable_sort(paths.begin(), paths.end(), kb::path_components_less);
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/A.md", "/r/a/b.md", "/r/a.md", "/r/notes/a.md", "/r/notes.md",
                                             "/r/\xC3\xA9.md"}));

  // The last extension decides, in any letter case: "x.md.bak" fails on "bak". A name that is
  // nothing but ".md" has no extension, and "trailing." has an empty one.
  for (auto [name, ok] : {std::pair{"Report.PDF", true}, {"notes.Markdown", true}, {"a.txt", true}, {"a.md", true},
                          {"archive.docx", false}, {"README", false}, {"trailing.", false}, {".md", false},
                          {"x.md.bak", false}}) {
    EXPECT_EQ(kb::is_supported_linked_file(name), ok) << name;
  }

  // The largest 64-bit value is 9223372036854775807, that is 9223372036 seconds and 854775807
  // nanoseconds. Those exact parts still fit; one second more would overflow and is held at the
  // maximum instead of wrapping to a negative time. Seconds below zero give 0 whatever the
  // nanoseconds say.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(kb::modified_nanos_of(-1, 500), 0);
  EXPECT_EQ(kb::modified_nanos_of(0, 7), 7);
  EXPECT_EQ(kb::modified_nanos_of(1'700'000'000, 123), 1'700'000'000'000'000'123);
  EXPECT_EQ(kb::modified_nanos_of(9'223'372'036, 854'775'807), kMax);
  EXPECT_EQ(kb::modified_nanos_of(9'223'372'037, 0), kMax);
}

// The root is made canonical because the scan refuses a path that runs through a link, and a
// temporary directory may sit behind one. The home has to be declared before the root, as members
// are built in that order.
struct LinkedScan : ::testing::Test {
  testing::TempHome home;
  fs::path root = fs::canonical(home.path()) / "wiki";
  LinkedScan() { fs::create_directories(root); }

  // Keeps the order of the scan, so the comparisons also test sorting, and cuts off the root so
  // that expectations do not depend on the temporary directory.
  std::vector<std::string> listed(const kb::LinkedFolderScan& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.files) out.push_back(f.path.lexically_relative(root).string());
    return out;
  }
};

// Sets up one entry for each reason to pass something over, next to near misses that must stay in
// the list.
TEST_F(LinkedScan, ListsSupportedFilesAndCountsWhatItPassesOver) {
  write_bytes(root / "b.md", "b");
  write_bytes(root / "A.md", "a");
  write_bytes(root / "a" / "b.md", "ab");
  write_bytes(root / "Report.PDF", "%PDF");
  write_bytes(root / "README", "x");
  write_bytes(root / "trailing.", "x");
  write_bytes(root / "archive.docx", "x");
  // Directory names are matched with their case: "node_modules", ".git" and "build" are not
  // entered, at the top or deeper, while "Node_Modules" and "Build" are ordinary folders whose
  // files are listed.
  write_bytes(root / "node_modules" / "dep.md", "x");
  write_bytes(root / "deep" / ".git" / "HEAD.md", "x");
  write_bytes(root / "deep" / "build" / "out.md", "x");
  write_bytes(root / "Node_Modules" / "kept.md", "x");
  write_bytes(root / "Build" / "kept.md", "x");
  write_bytes(home.path() / "outside" / "secret.md", "x");
  // Both kinds of link point at files that would qualify, one of them outside the root, and
  // neither may appear in the list.
  fs::create_directory_symlink(home.path() / "outside", root / "linked-dir");
  fs::create_symlink(root / "b.md", root / "link.md");
  // A pipe with a supported extension shows that the name does not suffice: the entry has to be a
  // regular file too. Opening a pipe for reading would block until somebody writes to it.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0644), 0);
  // The limit is inclusive: a file of exactly kLinkedFileLimit bytes is listed, one byte more is
  // skipped and counted.
  sparse_file(root / "exact.md", kb::kLinkedFileLimit);
  sparse_file(root / "big.pdf", kb::kLinkedFileLimit + 1);

  auto scan = kb::scan_linked_root(root);
  EXPECT_EQ(listed(scan), (std::vector<std::string>{"A.md", "Build/kept.md", "Node_Modules/kept.md", "Report.PDF",
                                                     "a/b.md", "b.md", "exact.md"}));
  // Unsupported names, links, the pipe and the excluded directories add nothing to this count. It
  // stands for files the user would expect to find and will not.
  EXPECT_EQ(scan.skipped, 1u);  // the file over 32 MiB
  // The sorted order fixes the positions: "A.md" with its one byte comes first, "exact.md" last.
  EXPECT_EQ(scan.files[0].size, 1u);
  EXPECT_EQ(scan.files.back().size, kb::kLinkedFileLimit);

  struct stat st {};
  ASSERT_EQ(::stat((root / "A.md").c_str(), &st), 0);
  EXPECT_EQ(scan.files[0].modified_nanos, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);

  // Only a file dated before 1970 reads as 0.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-315619200, 0}};  // 1960-01-01
  // UTIME_OMIT leaves the access time alone. The new modification time is 3653 days of 86400
  // seconds before 1970, so its seconds are negative and the scan reports 0.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "A.md").c_str(), times, 0), 0);
  EXPECT_EQ(kb::scan_linked_root(root).files[0].modified_nanos, 0);
}

// Each way a root can be wrong has its own message. A link as the last component is told apart
// from a link higher up: "alias" is itself the link, while "via/inner" is a real directory reached
// through one.
TEST_F(LinkedScan, RootChecks) {
  write_bytes(home.path() / "file.md", "x");
  fs::create_directory_symlink(root, home.path() / "alias");
  fs::create_directories(home.path() / "real" / "inner");
  fs::create_directory_symlink(home.path() / "real", home.path() / "via");
  // The last two rows start from the canonical home, so that a link above the temporary directory
  // cannot cause the error that the row expects from its own setup.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {home.path() / "missing", "No such file or directory (os error 2)"},
      {home.path() / "alias", "linked root was replaced by a symlink or junction"},
      {fs::canonical(home.path()) / "via" / "inner", "linked root no longer resolves to its registered path"},
      {fs::canonical(home.path()) / "file.md", "linked source is not a directory"},
  };
  for (const auto& c : cases) {
    // The call must throw. Coming back normally is recorded as a failure, and an exception of
    // another type escapes the catch and fails the test.
    try {
      kb::scan_linked_root(c.path);
      ADD_FAILURE() << c.path << " passed";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.path;
    }
  }
  // A listing that cannot be opened below the root is one counted entry, not a failure.
  if (::geteuid() != 0) {
    // Root can open a directory with mode 0, so this part runs for other users only. The mode is
    // put back afterwards, since a closed directory would hinder deleting the tree.
    write_bytes(root / "closed" / "x.md", "x");
    ::chmod((root / "closed").c_str(), 0);
    EXPECT_EQ(kb::scan_linked_root(root).skipped, 1u);
    ::chmod((root / "closed").c_str(), 0755);
  }
}

// ---- the walk of a folder tree -----------------------------------------------------------

TEST_F(LinkedScan, AnEntryThatVanishesIsCountedAndTheWalkGoesOn) {
  // The walk lists a directory first and looks at each entry afterwards. The test removes entries
  // between those two moments.
  write_bytes(root / "keep.md", "k");
  write_bytes(root / "gone.md", "g");
  write_bytes(root / "gone-dir" / "x.md", "x");
  write_bytes(root / "sub" / "deep.md", "d");
  std::vector<std::string> found;
  kb::TreeWalk walk;
  walk.wanted = kb::is_supported_linked_file;
  // Returning false lets the walk continue: both remaining files are reported after it.
  walk.found = [&](const std::string& path, const struct stat&) {
    found.push_back(fs::path(path).lexically_relative(root).string());
    return false;
  };
  // Listed, then gone before the walk looks at them.
  walk.listed = [&](const std::string& dir) {
    // The callback runs for each directory listed, and the removal must happen just once, right
    // after the root's names were read.
    if (dir != root.string()) return;
    fs::remove(root / "gone.md");
    fs::remove_all(root / "gone-dir");
  };
  auto stats = kb::walk_tree(root.string(), walk);
  // Sorted because the order in which the walk meets entries is not what is tested here.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"keep.md", "sub/deep.md"}));
  // One for the file and one for the directory. The file inside the lost directory was never
  // listed, so it does not count separately.
  EXPECT_EQ(stats.skipped, 2u);
  EXPECT_FALSE(stats.stopped);
}

TEST(TreeWalk, TheSystemsOwnTreesAreNeverWalked) {
  for (const char* root : {"/proc", "/sys", "/dev", "/proc/self", "/dev/shm"}) {
    // Some environments lack one of these trees, and a missing root would prove nothing.
    if (!fs::exists(root)) continue;
    kb::TreeWalk walk;
    auto stats = kb::walk_tree(root, walk);
    // Zero means that the starting directory itself was not listed, and this holds for paths below
    // the trees as well.
    EXPECT_EQ(stats.directories, 0u) << root;
  }
  // Nor entered from above: a walk of "/" allowed only into them lists "/" alone.
  std::vector<std::string> listed;
  kb::TreeWalk walk;
  // Without this filter the walk of "/" would cover the whole machine. The filter admits exactly
  // the three trees, so when "/" remains the sole directory listed, it was the walk and not the
  // filter that kept out of them.
  walk.enter = [](std::string_view name) { return name == "proc" || name == "sys" || name == "dev"; };
  walk.listed = [&](const std::string& dir) { listed.push_back(dir); };
  kb::walk_tree("/", walk);
  EXPECT_EQ(listed, std::vector<std::string>{"/"});
}

// Five subdirectories and one file at the top give the walk plenty left to do at the moment the
// flag goes up.
TEST_F(LinkedScan, TheStopFlagEndsAWalkAtOnce) {
  for (int i = 0; i < 5; ++i) write_bytes(root / ("d" + std::to_string(i)) / "x.md", "x");
  write_bytes(root / "top.md", "t");
  std::atomic<bool> stop{false};
  std::size_t found = 0;
  kb::TreeWalk walk;
  walk.stop = &stop;
  walk.found = [&](const std::string&, const struct stat&) {
    ++found;
    return false;
  };
  // The flag is raised once the root is listed and before its entries are handled. Even "top.md",
  // which lies directly in the root, must not be reported any more, hence one directory and no
  // file.
  walk.listed = [&](const std::string&) { stop = true; };
  auto stats = kb::walk_tree(root.string(), walk);
  EXPECT_TRUE(stats.stopped);
  EXPECT_EQ(stats.directories, 1u);
  EXPECT_EQ(found, 0u);
  // With the flag lowered the same tree gives its six files, five in subdirectories and one at the
  // top.
  stop = false;
  auto scan = kb::scan_linked_root(root, &stop);
  EXPECT_FALSE(scan.stopped);
  EXPECT_EQ(scan.files.size(), 6u);
}

// ---- sync through the commands ----------------------------------------------------------

struct LinkedFolders : ::testing::Test {
  // Members are built in this order and depend on it: the paths come from the core's home. The
  // home is canonical so that stored folder paths can be compared as text. The subscription exists
  // from the start, so the events of a test's first link are in the queue too.
  testing::TestCore core;
  testing::TinyModelHub hub;
  fs::path home = fs::canonical(core.home.path());
  fs::path wiki = home / "wiki";
  std::shared_ptr<EventSubscriber> events = core.app.events().subscribe("main");

  // The engine gets its model source before the first command, because linking and importing embed
  // text.
  LinkedFolders() {
    hub.attach(core.app.state<RagEngine>());
    fs::create_directories(wiki);
  }

  Db& db() { return core.app.state<Db>(); }
  RagEngine& engine() { return core.app.state<RagEngine>(); }
  RagFolderService& service() { return core.app.state<RagFolderService>(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After an
  // unexpected status the caller still receives the body, and the failure names the command and
  // shows that body.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << r.value.dump();
    return r.value;
  }
  // Errors come in two shapes, an object with a message or a bare string; any other shape is
  // returned as its JSON text, so that a comparison fails readably.
  std::string error(const std::string& command, const Json& args) {
    auto r = core.invoke(command, args);
    EXPECT_NE(r.status, 200) << command;
    if (r.value.is_object() && r.value.contains("message")) return r.value["message"].get<std::string>();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  std::string project(const std::string& name = "Wiki") {
    return ok("rag_create_project", {{"input", {{"name", name}}}})["id"].get<std::string>();
  }
  Json link(const std::string& project_id, const fs::path& dir) {
    return ok("rag_link_folder", {{"projectId", project_id}, {"directoryPath", dir.string()}});
  }
  // Calls the sync directly, without the command and its event, and can hand out counts of the
  // files read and embedded. Those counts are how the tests tell "looked at" from "worked on".
  kb::FolderOutcome sync(const std::string& folder_id, kb::FolderSyncStats* stats = nullptr) {
    kb::FolderSyncOptions options;
    options.stats = stats;
    return kb::sync_linked_folder(db(), engine(), folder_id, options);
  }
  // Names of the documents a search can reach.
  std::multiset<std::string> indexed(const std::string& project_id) {
    // A multiset, so that two documents with the same name show up as two and a duplicate cannot
    // hide.
    std::multiset<std::string> out;
    for (auto& d : ok("rag_list_documents", {{"projectId", project_id}})) {
      if (d["status"] == "indexed") out.insert(d["name"].get<std::string>());
    }
    return out;
  }
  // Gives the empty string when nothing matches. A test that a text is absent thus passes with no
  // hit as well as with another document's hit, while a test that it is present fails on no hit.
  std::string top_hit(const std::string& project_id, const std::string& query) {
    auto hits = ok("rag_search", {{"projectId", project_id}, {"query", query}});
    return hits.empty() ? "" : hits[0]["text"].get<std::string>();
  }
  // Empties the queue and returns one project id for each folder event, in order, dropping events
  // of other names. Called for its effect alone, it clears what earlier steps have announced.
  std::vector<std::string> folder_events() {
    std::vector<std::string> out;
    while (auto e = events->try_next()) {
      if (e->name == "rag:folders-changed") out.push_back(parse_json(e->data)["projectId"].get<std::string>());
    }
    return out;
  }
  // SQLite counts the rows inserted, updated or deleted since the connection was opened. Two equal
  // readings mean that no row was written in between, not even with the value it already had.
  std::int64_t total_changes() {
    return db().with([](sqlite3* c) { return static_cast<std::int64_t>(sqlite3_total_changes(c)); });
  }
  // How many statements `body` runs on the database connection.
  std::int64_t statements_during(const std::function<void()>& body) {
    // The trace hook is a plain C function pointer, so the lambda may capture nothing. A static
    // counter can be reached without a capture, and it is reset on each call because it outlives
    // it.
    static std::atomic<std::int64_t> counted{0};
    counted = 0;
    auto on = [](unsigned, void*, void*, void*) -> int {
      ++counted;
      return 0;
    };
    // The hook is set and removed in separate calls around the body, which runs outside them
    // because it uses the database itself.
    db().with([&](sqlite3* c) { sqlite3_trace_v2(c, SQLITE_TRACE_STMT, on, nullptr); });
    body();
    db().with([](sqlite3* c) { sqlite3_trace_v2(c, 0, nullptr, nullptr); });
    return counted.load();
  }
  // The query must return a row; its first column is read as an integer.
  std::int64_t count(const std::string& sql) {
    return db().with([&](sqlite3* c) {
      Stmt s(c, sql);
      s.step();
      return s.integer(0);
    });
  }
};

// One long life of a folder: first link, a pass with nothing to do, a touched file, a mixed batch
// of changes and the recovery. Each stage starts from the state the one before it left.
TEST_F(LinkedFolders, IndexFollowsTheFolderBetweenPasses) {
  auto id = project();
  write_bytes(wiki / "pricing.md", "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  write_bytes(wiki / "support.txt", "Support answers within 24 hours on working days.\n");
  write_bytes(wiki / "guide" / "onboarding.pdf", testing::make_pdf({{"Onboarding takes two weeks with a mentor."}}));
  // A file of nothing but white space still becomes a document and counts as indexed, which is why
  // five documents are expected below.
  write_bytes(wiki / "blank.md", "  \n");
  write_bytes(wiki / "flaky.md", "Flaky notes about the release train.\n");

  auto folder = link(id, wiki);
  EXPECT_EQ(folder["status"], "watching");
  EXPECT_EQ(folder["path"], wiki.string());
  EXPECT_EQ(folder["documentCount"], 5);
  EXPECT_EQ(folder["errorCount"], 0);
  EXPECT_NE(folder["lastSyncedAt"], nullptr);
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"blank.md", "flaky.md", "onboarding.pdf", "pricing.md", "support.txt"}));
  EXPECT_NE(top_hit(id, "How long does onboarding take with a mentor?").find("Onboarding"), std::string::npos);
  std::string folder_id = folder["id"];

  // An untouched folder: nothing read, every document still 'indexed' with a fresh time.
  db().with([](sqlite3* c) { exec_sql(c, "UPDATE rag_documents SET updated_at = '2001-01-01T00:00:00+00:00'"); });
  kb::FolderSyncStats stats;
  auto again = sync(folder_id, &stats);
  // "Unchanged" and "nothing written" are different things: the pass reports no change and yet
  // gives all five documents a new time. The old stamp set above makes that visible without
  // waiting for the clock.
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(stats.files_read, 0u);
  EXPECT_EQ(again.folder.status, "watching");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents WHERE status = 'indexed' "
                  "AND updated_at <> '2001-01-01T00:00:00+00:00'"),
            5);

  // Touched without edits: read and hashed, not embedded.
  touch_later(wiki / "support.txt", 5);
  // The new time forces a read, the equal hash spares the embedding. The pass still reports a
  // change, although the text is the same.
  stats = {};
  EXPECT_TRUE(sync(folder_id, &stats).changed);
  EXPECT_EQ(stats.files_read, 1u);
  EXPECT_EQ(stats.files_embedded, 0u);

  // Added, changed, renamed, deleted and unreadable between two passes.
  write_bytes(wiki / "added.md", "The office moves to Lisbon in March.\n");
  write_bytes(wiki / "pricing.md", "# Pricing\nThe Scale plan costs 49 EUR and includes single sign-on.\n");
  touch_later(wiki / "pricing.md", 5);
  // The rename also moves the file into another directory, so neither its path nor its name
  // survives and its content is what links it to the old document.
  fs::rename(wiki / "support.txt", wiki / "guide" / "support-hours.txt");
  fs::remove(wiki / "guide" / "onboarding.pdf");
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    write_bytes(wiki / "flaky.md", "not text \xff\xfe\n");  // root reads every file; this one fails as text
    touch_later(wiki / "flaky.md", 5);
  } else {
    ::chmod((wiki / "flaky.md").c_str(), 0);
  }
  auto after = ok("rag_sync_folder", {{"id", folder_id}});
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});  // the command announces; direct syncs do not
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["errorCount"], 1);
  // Five documents, plus the added one, minus the deleted PDF and the file that now fails. The
  // renamed and the edited file change nothing in the sum.
  EXPECT_EQ(after["documentCount"], 4);
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"added.md", "blank.md", "pricing.md", "support-hours.txt"}));
  EXPECT_NE(top_hit(id, "Scale plan single sign-on").find("Scale plan"), std::string::npos);
  EXPECT_NE(top_hit(id, "Where does the office move in March?").find("Lisbon"), std::string::npos);
  // Other documents may still answer these queries, so the test looks for the old texts in the
  // best hit instead of expecting no hit.
  for (const auto& query : {"Team plan costs 29 EUR", "Onboarding mentor", "release train"}) {
    auto text = top_hit(id, query);
    EXPECT_EQ(text.find("Team plan"), std::string::npos) << query;
    EXPECT_EQ(text.find("Onboarding"), std::string::npos) << query;
    EXPECT_EQ(text.find("release train"), std::string::npos) << query;
  }
  // The rename kept the document and its vectors: no second copy of the text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents WHERE name = 'support.txt'"), 0);

  // The file becomes readable again and the deleted one comes back.
  if (as_root) {
    write_bytes(wiki / "flaky.md", "Flaky notes about the release train.\n");
    // Ten seconds, because the failing version of this file was already moved five seconds ahead.
    touch_later(wiki / "flaky.md", 10);
  } else {
    ::chmod((wiki / "flaky.md").c_str(), 0644);
  }
  write_bytes(wiki / "guide" / "onboarding.pdf", testing::make_pdf({{"Onboarding takes two weeks with a mentor."}}));
  auto healed = ok("rag_sync_folder", {{"id", folder_id}});
  EXPECT_EQ(healed["status"], "watching");
  EXPECT_EQ(healed["lastError"], nullptr);
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"added.md", "blank.md", "flaky.md", "onboarding.pdf", "pricing.md",
                                                      "support-hours.txt"}));
}

// Follows a folder whose root disappears and returns. The oversized file keeps it in the "error"
// state even while it is there, so that state after the return means that everything is as before.
TEST_F(LinkedFolders, RootLostAndRestored) {
  auto id = project();
  write_bytes(wiki / "a.md", "Alpha notes about the quarterly roadmap.\n");
  sparse_file(wiki / "huge.pdf", kb::kLinkedFileLimit + 1);
  auto folder = link(id, wiki);
  EXPECT_EQ(folder["status"], "error");
  EXPECT_EQ(folder["errorCount"], 1);
  EXPECT_EQ(folder["lastError"], "Some files could not be read or exceeded the 32 MiB limit");
  EXPECT_EQ(folder["errorCode"], "files");
  EXPECT_EQ(folder["documentCount"], 1);
  folder_events();

  fs::rename(wiki, home / "moved");
  // Without an interval argument the pass runs at once instead of waiting for its turn.
  run_periodic_folder_pass(core.app, db(), engine(), service());
  auto lost = ok("rag_list_folders", {{"projectId", id}})[0];
  EXPECT_EQ(lost["status"], "unavailable");
  EXPECT_EQ(lost["lastError"], "No such file or directory (os error 2)");
  EXPECT_EQ(lost["errorCode"], "notFound");
  // A lost root takes its documents out of the count and out of search. They come back when the
  // directory does.
  EXPECT_EQ(lost["documentCount"], 0);
  EXPECT_EQ(indexed(id), std::multiset<std::string>{});
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  // Still gone: announced again, nothing written.
  auto before = total_changes();
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  // The second pass finds the state already recorded and leaves the database untouched, although
  // it sends the event again.
  EXPECT_EQ(total_changes(), before);

  fs::rename(home / "moved", wiki);
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}})[0]["status"], "error");
  EXPECT_EQ(indexed(id), std::multiset<std::string>{"a.md"});
}

TEST_F(LinkedFolders, IdenticalFilesShareADocumentUntilOneChanges) {
  auto id = project();
  write_bytes(wiki / "a.md", "Shared checklist for the launch review.\n");
  write_bytes(wiki / "b.md", "Shared checklist for the launch review.\n");
  auto folder = link(id, wiki);
  // The count is of documents, not files: both files have the same content hash, so two active
  // rows lead to one document.
  EXPECT_EQ(folder["documentCount"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_linked_folder_documents WHERE active = 1"), 2);

  // The changed file gets a document of its own; the other keeps the shared text.
  write_bytes(wiki / "a.md", "Budget approval happens every Friday afternoon.\n");
  touch_later(wiki / "a.md", 5);
  // One of two users of a shared document changes. Updating that document in place would take the
  // text away from the file that still has it, so the changed file has to part from it.
  auto changed = ok("rag_sync_folder", {{"id", folder["id"]}});
  EXPECT_EQ(changed["documentCount"], 2);
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"a.md", "b.md"}));
  EXPECT_NE(top_hit(id, "launch review checklist").find("launch review"), std::string::npos);
  EXPECT_NE(top_hit(id, "budget approval Friday").find("Budget approval"), std::string::npos);

  // Changed back to the shared text: it joins the shared document and its own goes away.
  write_bytes(wiki / "a.md", "Shared checklist for the launch review.\n");
  touch_later(wiki / "a.md", 10);
  auto joined = ok("rag_sync_folder", {{"id", folder["id"]}});
  EXPECT_EQ(joined["documentCount"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents"), 1);
  EXPECT_EQ(top_hit(id, "budget approval Friday").find("Budget approval"), std::string::npos);
}

// Two cases that look alike: a linked file with the same content as an import from elsewhere, and
// a linked file that is itself the import's original. An edit must reach the import in the second
// case and leave it alone in the first.
TEST_F(LinkedFolders, ManualImportsAreAdoptedOnlyForTheirOwnFile) {
  auto id = project();
  // A manual import from elsewhere whose content a linked file repeats.
  write_bytes(home / "docs" / "policy.md", "Travel policy: book trains for trips under four hours.\n");
  // An import has two paths: the original file and the copy the program reads. Both are remembered
  // here, because the test later checks which of them may change.
  auto other = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (home / "docs" / "policy.md").string()}});
  std::string other_copy = other["sourcePath"];
  write_bytes(wiki / "policy-copy.md", "Travel policy: book trains for trips under four hours.\n");
  // A manual import of a file that lies inside the folder.
  write_bytes(wiki / "faq.md", "FAQ: the VPN password rotates every ninety days.\n");
  auto own = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (wiki / "faq.md").string()}});
  std::string own_copy = own["sourcePath"];

  auto folder = link(id, wiki);
  // Both linked files find an existing document, so linking creates none and the total stays at
  // two.
  EXPECT_EQ(folder["documentCount"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents"), 2);
  auto docs = ok("rag_list_documents", {{"projectId", id}});
  for (auto& d : docs) {
    if (d["id"] == other["id"]) {
      EXPECT_EQ(d["originalSourcePath"], (home / "docs" / "policy.md").string());
      EXPECT_EQ(d["sourcePath"], other_copy);
    } else {
      EXPECT_EQ(d["id"], own["id"]);
      EXPECT_EQ(d["originalSourcePath"], (wiki / "faq.md").string());
      EXPECT_EQ(d["sourcePath"], own_copy);
    }
  }
  // The two documents are still the user's own and not the folder's, which decides below what
  // unlinking keeps and what it removes.
  EXPECT_EQ(count("SELECT SUM(folder_managed) FROM rag_documents"), 0);

  // Editing the look-alike leaves the other import and its copy alone.
  write_bytes(wiki / "policy-copy.md", "Travel policy: flights need approval from finance.\n");
  touch_later(wiki / "policy-copy.md", 5);
  // Editing the adopted file updates its managed copy and its text.
  write_bytes(wiki / "faq.md", "FAQ: the VPN password rotates every thirty days.\n");
  touch_later(wiki / "faq.md", 5);
  auto synced = ok("rag_sync_folder", {{"id", folder["id"]}});
  // The folder now counts the document of its edited "policy-copy.md" and the adopted "faq.md".
  // The import of "policy.md" no longer belongs to it, so the project holds three documents while
  // the folder holds two.
  EXPECT_EQ(synced["documentCount"], 2);
  EXPECT_EQ(read_bytes(other_copy), "Travel policy: book trains for trips under four hours.\n");
  // The adopted import gets a copy named by its new content; the old one goes.
  std::string own_new_copy;
  for (auto& d : ok("rag_list_documents", {{"projectId", id}})) {
    if (d["id"] == own["id"]) own_new_copy = d["sourcePath"];
  }
  EXPECT_EQ(read_bytes(own_new_copy), "FAQ: the VPN password rotates every thirty days.\n");
  EXPECT_EQ(fs::path(own_new_copy).parent_path(), fs::path(own_copy).parent_path());
  EXPECT_FALSE(fs::exists(own_copy));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents"), 3);
  EXPECT_NE(top_hit(id, "VPN password thirty days").find("thirty"), std::string::npos);
  EXPECT_NE(top_hit(id, "flights approval finance").find("finance"), std::string::npos);
  EXPECT_NE(top_hit(id, "book trains trips four hours").find("trains"), std::string::npos);

  // Unlinking gives the manual imports back and removes the folder's own document.
  fs::remove(wiki / "faq.md");
  ok("rag_sync_folder", {{"id", folder["id"]}});
  // With its file gone, the adopted import is out of search while the folder is linked, but its
  // document is kept, and unlinking makes it searchable again.
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"policy-copy.md", "policy.md"}));
  folder_events();
  EXPECT_EQ(ok("rag_unlink_folder", {{"id", folder["id"]}}), nullptr);
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"faq.md", "policy.md"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_linked_folder_documents"), 0);
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}}), Json::array());
}

// The wiki and its folder count the same things the same way: the documents, and the listed
// files that could not become one, of which the indexed documents are the reachable ones.
TEST_F(LinkedFolders, TheWikiAndItsFolderCountTheSameFiles) {
  auto id = project();
  write_bytes(wiki / "a.md", "Alpha notes about the quarterly roadmap.\n");
  // The length is given explicitly and covers the two invalid bytes and the nine characters after
  // them. The file can be read but fails as text, so it counts as a file without becoming a
  // document.
  write_bytes(wiki / "bad.md", std::string("\xff\xfe not text", 11));
  link(id, wiki);
  auto counts = [&] {
    auto folder = ok("rag_list_folders", {{"projectId", id}})[0];
    auto wiki_row = ok("rag_list_projects")[0];
    return std::vector<Json>{folder["documentCount"], folder["totalCount"], wiki_row["documentCount"],
                             wiki_row["indexedDocumentCount"], wiki_row["waitingFileCount"]};
  };
  // In the order of the lambda: one folder document out of two files, and for the wiki one
  // document, which is indexed, and one file still waiting.
  EXPECT_EQ(counts(), (std::vector<Json>{1, 2, 1, 1, 1}));
  // Gone: the folder still holds its document, which no search reaches, and lists no file.
  fs::rename(wiki, home / "moved");
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(counts(), (std::vector<Json>{0, 1, 1, 0, 0}));
}

// A leading "~" is the home folder; every failure of a folder command carries the code the
// page words it by, the path as it was typed, and for an overlap the other folder's name.
TEST_F(LinkedFolders, LinkFailuresCarryWhatThePageSaysThemWith) {
  auto id = project();
  // "~" is resolved against HOME, so the folders are created there and not under the fixture's own
  // home path.
  const fs::path user_home = std::getenv("HOME");
  fs::create_directories(user_home / "Documentos" / "Notas");
  write_bytes(home / "file.md", "x");
  EXPECT_EQ(link(id, "~/Documentos")["path"], fs::canonical(user_home / "Documentos").string());
  // The flag "inside" tells the two overlaps apart: true when the typed folder lies in the linked
  // one, false when it contains it, as "~" and "/" do. The code "otherHome" is for "~ana", which
  // names another user's home and is not expanded.
  struct Case {
    std::string typed;
    std::string code;
    Json extra = Json::object();
  } cases[] = {
      {"~/Documentos/Notas", "overlap", {{"folder", "Documentos"}, {"inside", true}}},
      {"~", "overlap", {{"folder", "Documentos"}, {"inside", false}}},
      {"/", "overlap", {{"folder", "Documentos"}, {"inside", false}}},
      {"~/Documents", "notFound"},
      {"~ana/Documentos", "otherHome"},
      {"Documentos", "relativePath"},
      {(home / "file.md").string(), "notFolder"},
      {"/proc", "systemFolder"},
  };
  for (const auto& c : cases) {
    auto r = core.invoke("rag_link_folder", {{"projectId", id}, {"directoryPath", c.typed}});
    ASSERT_EQ(r.status, 400) << c.typed;
    EXPECT_EQ(r.value["kind"], "linkedFolder") << c.typed;
    EXPECT_EQ(r.value["code"], c.code) << c.typed << " " << r.value.dump();
    // An overlap is described by the other folder's name, so the typed path is checked for the
    // remaining codes only.
    if (c.code != "overlap") EXPECT_EQ(r.value["path"], c.typed) << c.typed;
    for (const auto& [key, value] : c.extra.items()) EXPECT_EQ(r.value[key], value) << c.typed << " " << key;
  }
  auto gone = core.invoke("rag_link_folder", {{"projectId", "no-such-wiki"}, {"directoryPath", "~/Documentos"}});
  EXPECT_EQ(gone.value["code"], "wikiGone");
  EXPECT_EQ(core.invoke("rag_sync_folder", {{"id", "nope"}}).value["code"], "folderGone");
  // Just the first link is there: none of the refused attempts left a row behind.
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}}).size(), 1u);
}

TEST_F(LinkedFolders, LinkRules) {
  auto id = project();
  auto second = project("Second");
  fs::create_directories(wiki / "sub");
  // Differs from the linked folder in letter case alone, which makes it a second directory on this
  // platform.
  fs::create_directories(home / "Wiki");
  fs::create_directories(home / "wiki-old");
  write_bytes(home / "file.md", "x");
  fs::create_directory_symlink(wiki, home / "alias");

  auto folder = link(id, wiki);
  // The two rows with an unknown project show the order of the checks: a missing directory is
  // reported first, and the project is looked up only once the path has passed.
  struct Case {
    std::string project;
    fs::path dir;
    std::string error;
  } failing[] = {
      {id, home / "alias", "linked root cannot be a symlink or junction"},
      {id, home / "file.md", "linked source is not a directory"},
      {id, home / "missing", "No such file or directory (os error 2)"},
      {"no-such-project", home / "missing", "No such file or directory (os error 2)"},
      {"no-such-project", home / "wiki-old", "Proyecto RAG no encontrado"},
      {id, wiki / "sub", "linked folders may not overlap within a project"},
      {id, home, "linked folders may not overlap within a project"},
      {id, "", "No such file or directory (os error 2)"},
  };
  folder_events();
  for (const auto& c : failing) {
    EXPECT_EQ(error("rag_link_folder", {{"projectId", c.project}, {"directoryPath", c.dir.string()}}), c.error) << c.dir;
  }
  // A refused link changes nothing and so announces nothing.
  EXPECT_EQ(folder_events(), std::vector<std::string>{});

  // Another spelling of the same folder re-syncs it; letter case and a shared prefix do not.
  EXPECT_EQ(link(id, wiki.string() + "/./")["id"], folder["id"]);
  EXPECT_NE(link(id, home / "Wiki")["id"], folder["id"]);
  link(id, home / "wiki-old");
  // This lies inside a folder of the first project. Overlaps are forbidden within a project, not
  // between two of them.
  link(second, wiki / "sub");
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}}).size(), 3u);
  // One event for each of the four successful links above, the repeated one included.
  EXPECT_EQ(folder_events().size(), 4u);

  EXPECT_EQ(error("rag_unlink_folder", {{"id", "nope"}}), "Query returned no rows");
  EXPECT_EQ(error("rag_sync_folder", {{"id", "nope"}}), "Query returned no rows");
  EXPECT_EQ(folder_events(), std::vector<std::string>{});

  // A holder that failed unexpectedly leaves every folder command refused, and the exit's
  // wait still returns.
  service().sync.poison();
  EXPECT_EQ(error("rag_sync_folder", {{"id", folder["id"]}}), "linked folder sync lock poisoned");
  EXPECT_EQ(error("rag_link_folder", {{"projectId", id}, {"directoryPath", wiki.string()}}),
            "linked folder sync lock poisoned");
  wait_folder_sync_idle(service());
}

TEST_F(LinkedFolders, StopBetweenFilesKeepsWhatWasDone) {
  auto id = project();
  for (int i = 0; i < 3; ++i) write_bytes(wiki / ("n" + std::to_string(i) + ".md"), "Note number " + std::to_string(i) + " about the fleet.\n");
  auto folder = link(id, wiki);
  write_bytes(wiki / "n3.md", "Note three about the harbour.\n");
  write_bytes(wiki / "n4.md", "Note four about the lighthouse.\n");

  // The flag is up before the sync starts, so the two new files are not taken in. The folder stays
  // at "indexing", which marks the pass as unfinished, and the next full sync brings the count
  // from three to five.
  std::atomic<bool> stop{true};
  kb::FolderSyncOptions options;
  options.stop = &stop;
  auto stopped = kb::sync_linked_folder(db(), engine(), folder["id"], options);
  EXPECT_EQ(stopped.folder.status, "indexing");
  EXPECT_EQ(stopped.folder.document_count, 3);  // nothing retired for the files not yet read

  auto done = sync(folder["id"]);
  EXPECT_EQ(done.folder.status, "watching");
  EXPECT_EQ(done.folder.document_count, 5);

  // A pass sees the flag between folders too.
  service().stop = true;
  write_bytes(wiki / "n5.md", "Note five.\n");
  auto pass = sync_all_linked_folders(db(), engine(), service());
  // A new file is waiting, but with the service's flag up no folder is begun.
  EXPECT_TRUE(pass.synced.empty());
}

TEST_F(LinkedFolders, APassWaitsItsIntervalFromTheLastSync) {
  auto id = project();
  write_bytes(wiki / "a.md", "Alpha notes.\n");
  std::string folder_id = link(id, wiki)["id"];
  folder_events();
  write_bytes(wiki / "b.md", "Beta notes.\n");

  // Right after the link's own sync the pass waits, whatever the folder holds meanwhile.
  auto wait = run_periodic_folder_pass(core.app, db(), engine(), service(), std::chrono::hours(1));
  EXPECT_GT(wait, std::chrono::minutes(59));
  EXPECT_EQ(folder_events(), std::vector<std::string>{});
  EXPECT_EQ(indexed(id), std::multiset<std::string>{"a.md"});

  // Zero means that the pass was due and ran. The tests use this default wherever they want a sync
  // at once.
  EXPECT_EQ(run_periodic_folder_pass(core.app, db(), engine(), service()), std::chrono::steady_clock::duration{});
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"a.md", "b.md"}));
  // A pass and a manual sync count as well.
  EXPECT_GT(run_periodic_folder_pass(core.app, db(), engine(), service(), std::chrono::hours(1)),
            std::chrono::steady_clock::duration{});
  // A manual sync starts the interval anew. Its own event is drained first, so the empty queue at
  // the end shows that the pass after it did nothing.
  ok("rag_sync_folder", {{"id", folder_id}});
  folder_events();
  EXPECT_GT(run_periodic_folder_pass(core.app, db(), engine(), service(), std::chrono::hours(1)),
            std::chrono::steady_clock::duration{});
  EXPECT_EQ(folder_events(), std::vector<std::string>{});
}

TEST_F(LinkedFolders, PeriodicPassAnnouncesEveryFolderItSynced) {
  auto first = project("First");
  auto second = project("Second");
  for (const auto& name : {"a", "b", "c"}) fs::create_directories(home / name);
  write_bytes(home / "a" / "x.md", "Apples.\n");
  write_bytes(home / "b" / "y.md", "Bananas.\n");
  write_bytes(home / "c" / "z.md", "Cherries.\n");
  link(first, home / "a");
  link(first, home / "b");
  link(second, home / "c");
  folder_events();

  // Unchanged or not, each folder is announced once, by project and then by path.
  std::vector<std::string> expected = first < second ? std::vector<std::string>{first, first, second}
                                                     : std::vector<std::string>{second, first, first};
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(folder_events(), expected);

  write_bytes(home / "b" / "y2.md", "Blueberries.\n");
  write_bytes(home / "c" / "z2.md", "Clementines.\n");
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(folder_events(), expected);

  // A folder that fails does not keep the ones after it from their sync.
  db().with([&](sqlite3* c) { exec_sql(c, "CREATE TRIGGER fail_a BEFORE UPDATE ON rag_linked_folders "
                                          "WHEN OLD.path LIKE '%/a' BEGIN SELECT RAISE(ABORT, 'disk full'); END"); });
  write_bytes(home / "a" / "x2.md", "Apricots.\n");
  write_bytes(home / "c" / "z3.md", "Cranberries.\n");
  auto pass = sync_all_linked_folders(db(), engine(), service());
  // The failed folder is listed with the database's own message, and the other two are synced in
  // the same pass.
  ASSERT_EQ(pass.failed.size(), 1u);
  EXPECT_EQ(pass.failed[0].second, "disk full");
  EXPECT_EQ(pass.synced.size(), 2u);
  EXPECT_EQ(indexed(second), (std::multiset<std::string>{"z.md", "z2.md", "z3.md"}));
}

TEST_F(LinkedFolders, BackgroundTaskSyncsUntilStopped) {
  auto id = project();
  auto folder = link(id, wiki);
  folder_events();
  // Written after the link's own sync, so only the background task can bring it in.
  write_bytes(wiki / "late.md", "A note written while the program runs.\n");

  auto db_state = core.app.states().find<Db>();
  auto engine_state = core.app.states().find<RagEngine>();
  auto service_state = core.app.states().find<RagFolderService>();
  start_folder_sync_task(core.app, db_state, engine_state, service_state);
  start_folder_sync_task(core.app, db_state, engine_state, service_state);  // starts nothing more
  std::optional<EmittedEvent> seen;
  // Waits at most 600 times 100 ms, about a minute, and passes over events of other names.
  for (int i = 0; i < 600 && !seen; ++i) {
    auto e = events->next(std::chrono::milliseconds(100));
    if (e && e->name == "rag:folders-changed") seen = e;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(parse_json(seen->data)["projectId"], id);
  EXPECT_EQ(indexed(id), std::multiset<std::string>{"late.md"});

  // The flag goes up before the wait, so that the task ends instead of starting again. The queue
  // is read after the wait, when nothing more can arrive from it.
  service().stop.exchange(true);
  wait_folder_sync_idle(service());
  // Only one task ran: one sync lock holder at a time leaves a single event for the change.
  EXPECT_EQ(folder_events(), std::vector<std::string>{});
}

TEST_F(LinkedFolders, AModelThatCannotLoadIsTriedOncePerPass) {
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  // Replaces the model source set by the fixture. It has to happen before the link, whose sync is
  // the first to need the model.
  engine().configure(empty_hub.url(), hub.manifest);
  auto id = project();
  for (const auto& name : {"a.md", "b.md", "c.md"}) write_bytes(wiki / name, std::string("Text of ") + name + "\n");
  auto folder = link(id, wiki);
  EXPECT_EQ(folder["status"], "error");
  EXPECT_EQ(folder["errorCount"], 3);
  EXPECT_EQ(folder["lastError"].get<std::string>().rfind("could not load the local RAG model", 0), 0u);
  // Three files fail, yet the first model file was requested once: the failed load is remembered
  // for the rest of the pass instead of being repeated for each file.
  EXPECT_EQ(empty_hub.hits(hub.path(hub.manifest.files[0].remote_path)), 1);

  // Once the model can be had, the next pass indexes every file.
  hub.attach(engine());
  // A failure of the model is not held against the files. They are tried again although neither
  // their content nor their time has changed.
  EXPECT_EQ(sync(folder["id"]).folder.status, "watching");
  EXPECT_EQ(indexed(id), (std::multiset<std::string>{"a.md", "b.md", "c.md"}));
}

TEST_F(LinkedFolders, AFileMatchingAnImportThatWasNeverIndexedLeavesItUnindexed) {
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  engine().configure(empty_hub.url(), hub.manifest);
  auto id = project();
  write_bytes(home / "docs" / "policy.md", "Travel policy: book trains for trips under four hours.\n");
  // The import fails at the model, but its document row stays, with a content hash that the linked
  // file will match. The folder must not take that match as proof that the text is searchable.
  auto r = core.invoke("rag_import_document", {{"projectId", id}, {"sourcePath", (home / "docs" / "policy.md").string()}});
  EXPECT_NE(r.status, 200);
  write_bytes(wiki / "policy-copy.md", "Travel policy: book trains for trips under four hours.\n");
  auto folder = link(id, wiki);
  // A second sync, because a pass over an unchanged folder refreshes its documents and must not
  // mark this one as indexed either.
  sync(folder["id"]);
  // Nothing was embedded, so nothing may be listed as searchable.
  EXPECT_EQ(indexed(id), std::multiset<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 0);
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}})[0]["documentCount"], 0);
}

// A sync stopped between files writes what it prepared: a file whose content is a manual
// import's, never indexed, only points its row at that document, which stays unindexed.
TEST_F(LinkedFolders, AnIncompleteSyncLeavesAnAttachedImportThatWasNeverIndexedUnindexed) {
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  engine().configure(empty_hub.url(), hub.manifest);
  auto id = project();
  const std::string text = "Travel policy: book trains for trips under four hours.\n";
  write_bytes(home / "docs" / "policy.md", text);
  auto r = core.invoke("rag_import_document", {{"projectId", id}, {"sourcePath", (home / "docs" / "policy.md").string()}});
  ASSERT_NE(r.status, 200);
  write_bytes(wiki / "policy-copy.md", text);
  // Creates the folder's rows without a sync, so that the write below is the first one and its
  // input is under the test's control.
  const std::string folder_id = kb::link_folder_rows(db(), id, wiki.string());
  db().with([&](sqlite3* c) {
    std::string hash;
    {
      // The statement lives in its own block, so it is finished before the write uses the same
      // connection.
      Stmt s(c, "SELECT content_hash FROM rag_documents WHERE project_id = ?1");
      s.bind(1, id);
      ASSERT_TRUE(s.step());
      hash = s.text(0);
    }
    kb::FolderSyncWrite w;
    // Builds by hand what a sync stopped between files would hand over: not complete, with one
    // file prepared. It carries the import's hash and no chunks, so nothing in it could make the
    // document searchable.
    w.complete = false;
    kb::PreparedSource p;
    p.source_key = (wiki / "policy-copy.md").string();
    p.source_path = p.source_key;
    p.name = "policy-copy.md";
    p.content_hash = hash;
    p.has_chunks = false;
    p.size = text.size();
    w.prepared.push_back(p);
    // Marks the file as present in the folder, next to its prepared content.
    w.seen.insert(p.source_key);
    kb::write_folder_sync(c, kb::load_folder_sync_state(c, folder_id), w);
  });
  // The row exists, so the write did happen, and the document it leads to is still not indexed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_linked_folder_documents"), 1);
  EXPECT_EQ(indexed(id), std::multiset<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_documents WHERE status = 'indexed'"), 0);
}

TEST_F(LinkedFolders, AnUnchangedPassCostsTheSameWhateverTheFolderHolds) {
  auto id = project();
  write_bytes(wiki / "a.md", "Alpha notes.\n");
  write_bytes(wiki / "b.md", "Beta notes.\n");
  std::string folder_id = link(id, wiki)["id"];
  auto two = statements_during([&] { sync(folder_id); });
  // The sync that takes in the eight new files is not measured. The one after it, over ten
  // unchanged files, is compared with the one over two.
  for (int i = 0; i < 8; ++i) write_bytes(wiki / ("n" + std::to_string(i) + ".md"), "Note " + std::to_string(i) + ".\n");
  sync(folder_id);
  auto ten = statements_during([&] { sync(folder_id); });
  // Guards the comparison: if the trace counted nothing, zero would equal zero and the test would
  // pass without testing.
  EXPECT_GT(two, 0);
  EXPECT_EQ(ten, two);

  // Fresh document times are no change to search: the parsed index stays.
  auto index = engine().search_cache.index_for(db(), id);
  sync(folder_id);
  EXPECT_EQ(engine().search_cache.index_for(db(), id), index);
  write_bytes(wiki / "a.md", "Alpha notes, second edition.\n");
  touch_later(wiki / "a.md", 5);
  sync(folder_id);
  EXPECT_NE(engine().search_cache.index_for(db(), id), index);
}

TEST_F(LinkedFolders, SignatureFollowsRowsNotTimes) {
  auto id = project();
  std::string empty = db().with([&](sqlite3* c) { return kb::linked_folders_signature(c, id); });
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // SHA-256 of nothing
  write_bytes(wiki / "a.md", "Alpha.\n");
  auto folder = link(id, wiki);
  auto signature = [&] { return db().with([&](sqlite3* c) { return kb::linked_folders_signature(c, id); }); };
  auto linked = signature();
  EXPECT_NE(linked, empty);
  // Changes nothing but the sync time, which moves with each pass and would otherwise make the
  // signature differ when nothing has happened.
  db().with([&](sqlite3* c) { exec_sql(c, "UPDATE rag_linked_folders SET last_synced_at = '2020-01-01T00:00:00+00:00'"); });
  EXPECT_EQ(signature(), linked);
  fs::remove(wiki / "a.md");
  sync(folder["id"]);
  // Removing the file and syncing alters the rows themselves, and the signature follows.
  EXPECT_NE(signature(), linked);
}

// A stand-in for the PDF text extractor that never answers: it notes each start in a file
// and sleeps, so only the wall-clock limit ends it.
struct StuckExtractor {
  fs::path script, starts;
  // Each start appends one line, so the number of lines is the number of runs. "exec" puts the
  // sleep in the place of the shell, so ending the process ends the sleeper and leaves no child
  // behind. The short limit keeps the tests quick.
  StuckExtractor(const fs::path& dir) : script(dir / "stuck-extractor.sh"), starts(dir / "extractor-starts") {
    write_bytes(script, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec /bin/sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    kb::set_pdf_helper_program(script);
    kb::set_pdf_wall_limit(std::chrono::milliseconds(1500));
  }
  // Program and limit are settings of the whole process, so they are put back for the tests that
  // come after.
  ~StuckExtractor() {
    kb::set_pdf_helper_program(PARLOVA_BINARY);
    kb::set_pdf_wall_limit(std::chrono::seconds(60));
  }
  // No file yet means that the extractor has not been started.
  std::size_t runs() const {
    auto text = fs::exists(starts) ? read_bytes(starts) : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// A file that used up its time would cost that time again on each pass, so the failure is
// remembered together with the state of the file. The number of runs shows whether it was tried
// again.
TEST_F(LinkedFolders, AStuckPdfIsStoppedAndNotTriedAgainUntilItChanges) {
  StuckExtractor extractor(home);
  auto id = project();
  write_bytes(wiki / "hostile.pdf", "%PDF-1.7\n% endless\n");
  write_bytes(wiki / "notes.md", "The harbour opens at six.\n");
  auto folder = link(id, wiki);
  const std::string stopped = "PDF text extraction took too long and was stopped";
  EXPECT_EQ(folder["status"], "error");
  EXPECT_EQ(folder["lastError"], stopped);
  // The PDF that got stuck does not keep the folder's other file from being indexed.
  EXPECT_EQ(indexed(id), std::multiset<std::string>{"notes.md"});
  EXPECT_EQ(extractor.runs(), 1u);

  // Passes, manual syncs and a relink leave the file alone while it stays as it is, and
  // report it all the same.
  folder_events();
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(folder_events(), std::vector<std::string>{id});
  auto again = ok("rag_sync_folder", {{"id", folder["id"]}});
  EXPECT_EQ(again["lastError"], stopped);
  EXPECT_EQ(again["errorCount"], 1);
  // Linking the same folder again is a sync like the others and does not wipe the remembered
  // failure.
  link(id, wiki);
  EXPECT_EQ(extractor.runs(), 1u);

  // Each change of the file earns it one more try: its content, or only its time.
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"new content", [&] { write_bytes(wiki / "hostile.pdf", "%PDF-1.7\n% endless, longer\n"); }},
      {"time only", [&] { touch_later(wiki / "hostile.pdf", 7); }},
  };
  // Counts the try made by the link. Each change adds one on the first pass and none on the
  // second, so it stands at 3 after the loop and the returned file brings the fourth run.
  std::size_t expected = 1;
  for (const auto& change : changes) {
    change.apply();
    run_periodic_folder_pass(core.app, db(), engine(), service());
    EXPECT_EQ(extractor.runs(), ++expected) << change.what;
    run_periodic_folder_pass(core.app, db(), engine(), service());
    EXPECT_EQ(extractor.runs(), expected) << change.what;
  }

  // Gone and back: a file the folder lost is a new file again.
  fs::rename(wiki / "hostile.pdf", home / "hostile.pdf");
  run_periodic_folder_pass(core.app, db(), engine(), service());
  // With the PDF gone its error goes too, and with it the memory of the failure, which is why the
  // same bytes are tried anew when the file returns.
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}})[0]["status"], "watching");
  fs::rename(home / "hostile.pdf", wiki / "hostile.pdf");
  run_periodic_folder_pass(core.app, db(), engine(), service());
  EXPECT_EQ(extractor.runs(), expected + 1);
}

TEST_F(LinkedFolders, TheExitStopsARunningExtraction) {
  StuckExtractor extractor(home);
  // Overrides the short limit of the helper, so that within the test it is the stop and not the
  // clock that ends the extraction.
  kb::set_pdf_wall_limit(std::chrono::minutes(10));
  auto id = project();
  write_bytes(wiki / "hostile.pdf", "%PDF-1.7\n% endless\n");
  // The link blocks while the extractor sleeps, so it runs in a thread of its own. The loop after
  // it waits until the extractor has really started; stopping earlier would test something else.
  std::thread linker([&] { link(id, wiki); });
  while (extractor.runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The order matters: ask for the stop, wait until the sync has let go, then join. Joining first
  // would wait for the sleeping extractor.
  service().request_stop();
  wait_folder_sync_idle(service());
  linker.join();
  // Cut short by the exit, not judged: the next start tries the file again.
  EXPECT_EQ(service().failed_extractions.size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_linked_folder_documents WHERE error IS NOT NULL"), 0);
}

TEST_F(LinkedFolders, TextComesFromTheBytesThatWereChecked) {
  write_bytes(wiki / "manual.pdf", testing::make_pdf({{"Inside: the warranty lasts two years."}}));
  write_bytes(home / "outside" / "secret.pdf", testing::make_pdf({{"Outside: the vault code is 4711."}}));
  auto content = kb::read_linked_file(wiki, wiki / "manual.pdf");
  // The file is swapped for a link to a file outside the folder after it was read.
  fs::remove(wiki / "manual.pdf");
  fs::create_symlink(home / "outside" / "secret.pdf", wiki / "manual.pdf");
  // The path now leads outside the folder, but the text comes from the bytes read earlier. Opening
  // the path a second time would return the other document.
  auto text = kb::read_linked_text(wiki / "manual.pdf", content.bytes);
  EXPECT_NE(text.find("warranty lasts two years"), std::string::npos) << text;
  EXPECT_EQ(text.find("vault"), std::string::npos);

  // What read_linked_file itself refuses, on the descriptor it reads.
  fs::create_directories(wiki / "sub");
  ::mkfifo((wiki / "pipe.pdf").c_str(), 0600);
  fs::create_directory_symlink(home / "outside", wiki / "escape");
  // The pipe would block a plain open for reading until a writer came, so a wrong implementation
  // hangs here. The last row ends in a regular file, but one of its parent directories is a link
  // that leads out of the root.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {wiki / "manual.pdf", "source is not a regular file"},     // a link
      {wiki / "pipe.pdf", "source is not a regular file"},       // never waited on
      {wiki / "sub", "source is not a regular file"},
      {wiki / "escape" / "secret.pdf", "source escaped linked root"},
  };
  for (const auto& c : cases) {
    try {
      kb::read_linked_file(wiki, c.path);
      ADD_FAILURE() << c.path;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.path;
    }
  }
}

// /proc, /sys and /dev are never walked, so linking one is refused in words, however the path
// reaches it; a folder of the user's that shares their names is linked as any other.
TEST_F(LinkedFolders, TheSystemsOwnTreesCannotBeLinked) {
  auto id = project();
  const std::string refusal =
      "This folder belongs to the system itself and holds no documents, so it cannot be linked. Choose another folder.";
  fs::create_directory_symlink("/sys", home / "system");
  std::string up = wiki.string();
  // Adds one "/.." for each component, the root included. That is one more than needed, and ".."
  // at "/" stays there, so the path reaches the top however deep the temporary directory lies.
  for (auto it = wiki.begin(); it != wiki.end(); ++it) up += "/..";
  // The rows reach the system's trees directly, through "..", and through a link further up the
  // path. Where the chosen folder is itself the link, the refusal of links is what the user reads.
  struct Case {
    std::string path;
    std::string error;  // empty: linked
  } cases[] = {
      {"/proc", refusal},
      {"/proc/sys", refusal},
      {"/sys", refusal},
      {"/sys/class", refusal},
      {"/dev", refusal},
      {"/dev/", refusal},
      {"/dev/../proc/sys/", refusal},
      {up + "/sys/kernel", refusal},
      {(home / "system" / "class").string(), refusal},
      {(home / "system").string(), "linked root cannot be a symlink or junction"},
      {(home / "dev").string(), ""},
      {(home / "proc" / "sys").string(), ""},
  };
  // Ordinary folders named like the system's trees: it is where a path leads that counts, not what
  // its components are called.
  fs::create_directories(home / "dev");
  fs::create_directories(home / "proc" / "sys");
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(error("rag_link_folder", {{"projectId", id}, {"directoryPath", c.path}}), c.error) << c.path;
    } else {
      EXPECT_EQ(link(id, c.path)["path"], c.path);
    }
  }
  auto linked = ok("rag_list_folders", {{"projectId", id}});
  // Exactly the two ordinary folders are linked.
  ASSERT_EQ(linked.size(), 2u) << linked.dump();
}

TEST_F(LinkedFolders, RelativeFolderPathsAreRefused) {
  auto id = project();
  // The message repeats the path as it was typed, not a normalized form, as the second case shows
  // with its dots left in.
  EXPECT_EQ(error("rag_link_folder", {{"projectId", id}, {"directoryPath", "wiki"}}),
            "relative paths are not accepted, give the full path: wiki");
  EXPECT_EQ(error("rag_link_folder", {{"projectId", id}, {"directoryPath", "./wiki/../wiki"}}),
            "relative paths are not accepted, give the full path: ./wiki/../wiki");
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}}), Json::array());
}

}  // namespace
}  // namespace parlova
