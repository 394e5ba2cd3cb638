/*
 * Follows a linked folder up to its project, decides which page paths may be used, builds the
 * command line shown to the user, and grants or withdraws trust. Most tests share a fixture that
 * builds a small project in a temporary folder, since links, missing files and wrong file kinds
 * need a real disk. resolve_wiki_project() comes first: the paths it returns are what the page
 * check, the command line and the trust functions work on. Refusals arrive as WikiError, and the
 * tests compare their texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "ai/wiki/project.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

// The random suffix keeps parallel runs apart. The result is canonical because tests compare it
// with resolved paths, which would differ if the temporary folder were reached through a link.
fs::path fresh_dir(const std::string& name) {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("parlova-" + name + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  return fs::canonical(dir);
}

// Replaces an existing file, which is how the trust test edits the launcher and damages the store.
// The stream closes within the statement, so the text is on disk on return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A companion project at base/proj with wiki/sales and wiki/ops pages and a launcher.
fs::path make_project(const fs::path& base) {
  auto root = base / "proj";
  write(root / ".substrate.json", "{}");
  write(root / "wiki/sales/pricing.md", "# Pricing");
  write(root / "wiki/ops/oncall.md", "# On-call");
  write(root / "scripts/morvane/launch-plugin.mjs", "// launcher");
  return root;
}

// An empty string means that the folder was accepted. An exception of another type passes through
// and fails the test.
std::string resolve_error(const fs::path& linked) {
  try {
    resolve_wiki_project(linked);
    return "";
  } catch (const WikiError& e) {
    return e.what();
  }
}

// Gives each test its own project. A test may wipe base and build root again, as the table of
// refusals does, because TearDown needs nothing but base.
class WikiProjectResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fresh_dir("wiki-project");
    root = make_project(base);
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base, root;
};

TEST_F(WikiProjectResolve, FindsTheProjectFromAFolderInsideItsWiki) {
  for (const char* linked : {"wiki", "wiki/sales"}) {
    auto paths = resolve_wiki_project(root / linked);
    EXPECT_EQ(paths.root, root) << linked;
    EXPECT_EQ(paths.wiki_dir, root / "wiki");
    EXPECT_EQ(paths.linked_folder, root / linked);
    EXPECT_EQ(paths.launcher, root / "scripts/morvane/launch-plugin.mjs");
  }
}

TEST_F(WikiProjectResolve, RefusesFoldersThatAreNotSafelyInsideAWiki) {
  const std::string outside_wiki = "The linked folder is outside the Morvane project's wiki/";
  const std::string launcher_outside = "The Morvane launcher points outside the project";
  struct Case {
    const char* name;
    // Called in the loop after the project is rebuilt, so it sees the current root, and what it
    // creates or deletes stays within its case.
    std::function<fs::path()> setup;  // returns the linked folder
    std::string error;                // prefix of the expected text
  };
  std::vector<Case> cases = {
      {"project root", [&] { return root; }, outside_wiki},
      {"missing folder", [&] { return root / "wiki/nope"; }, "Could not inspect the linked folder: "},
      {"a file", [&] { return root / "wiki/sales/pricing.md"; }, "The linked folder is not a directory"},
      {"symbolic link",
       [&] {
         // The target is a valid folder, so the refusal is due to the last part of the path being
         // a link. Links higher up are accepted, as a later test shows.
         fs::create_directory_symlink(root / "wiki/sales", base / "link");
         return base / "link";
       },
       "The linked folder is a symbolic link; Morvane is not started from a replaceable path"},
      {"no project",
       [&] {
         fs::create_directories(base / "plain/wiki");
         return base / "plain/wiki";
       },
       "No Morvane project with .substrate.json and wiki/ was found"},
      {"marker is a directory and wiki a file",
       [&] {
         // Both names exist but with the wrong kinds, so checking that they exist would not be
         // enough.
         fs::create_directories(base / "odd/.substrate.json");
         write(base / "odd/wiki", "");
         return base / "odd";
       },
       "No Morvane project with .substrate.json and wiki/ was found"},
      {"launcher missing",
       [&] {
         fs::remove(root / "scripts/morvane/launch-plugin.mjs");
         return root / "wiki";
       },
       "scripts/morvane/launch-plugin.mjs is missing from the Morvane project"},
      {"launcher is a directory",
       [&] {
         fs::remove(root / "scripts/morvane/launch-plugin.mjs");
         // A directory in the launcher's place gets the same text as a link that leads out of the
         // project.
         fs::create_directory(root / "scripts/morvane/launch-plugin.mjs");
         return root / "wiki";
       },
       launcher_outside},
      {"launcher links outside",
       [&] {
         // The real launcher has to go first, since a link cannot be created over an existing
         // name.
         fs::remove(root / "scripts/morvane/launch-plugin.mjs");
         write(base / "elsewhere.mjs", "// not ours");
         fs::create_symlink(base / "elsewhere.mjs", root / "scripts/morvane/launch-plugin.mjs");
         return root / "wiki";
       },
       launcher_outside},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::create_directories(base);
    root = make_project(base);
    auto linked = c.setup();
    auto error = resolve_error(linked);
    // Only the start is compared: the text for a missing folder goes on with a reason after the
    // colon.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST_F(WikiProjectResolve, NearestProjectWinsAndLinksAboveTheFolderAreResolved) {
  // A project nested in the outer one's wiki: the inner one is nearer.
  auto inner = make_project(root / "wiki/sales");
  // This folder lies inside the wiki of both projects. Going up from it, the walk meets
  // root/wiki/sales/proj before root, so the inner one is taken.
  EXPECT_EQ(resolve_wiki_project(inner / "wiki/ops").root, inner);
  // An inner folder whose marker is a directory does not count: the walk goes on up.
  fs::create_directories(root / "wiki/ops/fake/.substrate.json");
  fs::create_directories(root / "wiki/ops/fake/wiki");
  // The folder belongs to the outer project's wiki as well, so the walk passes over fake and ends
  // with a valid result.
  EXPECT_EQ(resolve_wiki_project(root / "wiki/ops/fake/wiki").root, root);
  // A link among the ancestors is allowed and resolved.
  fs::create_directory_symlink(root, base / "alias");
  auto paths = resolve_wiki_project(base / "alias/wiki/sales");
  // The result is spelled through the real root, not through the alias, so one folder has one path
  // however it was reached.
  EXPECT_EQ(paths.linked_folder, root / "wiki/sales");
}

TEST(WikiPaths, NormalFormOfPagePaths) {
  struct Case {
    std::string in;
    std::string out;  // empty with refused=true means refused
    bool refused;
  };
  // Backslashes become slashes and leading "./" parts go, but a "." further in stays: "a/./b.md"
  // is unchanged. Any ".." is refused, even "a/..", which would not leave the wiki. Drive letters
  // are refused on Linux too, and the empty path is accepted at this stage.
  std::vector<Case> cases = {
      {".\\notes\\a.md", "notes/a.md", false}, {"././a.md", "a.md", false},   {"a/./b.md", "a/./b.md", false},
      {"", "", false},                         {"sales/x.md", "sales/x.md", false},
      {"a/../b.md", "", true},                 {"/a.md", "", true},           {"C:/a.md", "", true},
      {"C:a.md", "", true},                    {"\\\\server\\share\\a.md", "", true},
      {"..", "", true},                        {"a/..", "", true},
  };
  for (const auto& c : cases) {
    try {
      auto out = normalize_wiki_relpath(c.in);
      EXPECT_FALSE(c.refused) << c.in << " gave " << out;
      EXPECT_EQ(out, c.out) << c.in;
    } catch (const WikiError& e) {
      EXPECT_TRUE(c.refused) << c.in << ": " << e.what();
      EXPECT_STREQ(e.what(), "Morvane returned a path outside wiki/");
    }
  }
}

TEST_F(WikiProjectResolve, PagesNamedByTheServerMustExistInsideTheLinkedFolder) {
  auto paths = resolve_wiki_project(root / "wiki/sales");
  // This link stays inside the wiki but leaves the linked folder; the next one leaves the project.
  // Both names look like pages in sales, so the target has to be checked, not the name.
  fs::create_symlink(root / "wiki/ops/oncall.md", root / "wiki/sales/sneaky.md");
  write(base / "secret.md", "secret");
  fs::create_symlink(base / "secret.md", root / "wiki/sales/escape.md");
  struct Case {
    std::string page, result;
  };
  // The order of the checks shows in the texts: "../secret.md" is refused for its form although
  // the file's name exists elsewhere, and a well-formed name without a file gets a text of its
  // own.
  std::vector<Case> cases = {
      {"sales/pricing.md", "sales/pricing.md"},
      {"./sales\\pricing.md", "sales/pricing.md"},
      {"ops/oncall.md", "Morvane returned a path outside the linked folder"},
      {"sales/sneaky.md", "Morvane returned a path outside the linked folder"},
      {"sales/escape.md", "Morvane returned a path outside the linked folder"},
      {"sales/missing.md", "Morvane returned a path that does not exist inside wiki/"},
      {"../secret.md", "Morvane returned a path outside wiki/"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = check_returned_path(c.page, paths);
    } catch (const WikiError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.page;
  }
  // The wiki folder as a whole may be linked; pages anywhere in it are then accepted.
  EXPECT_EQ(check_returned_path("ops/oncall.md", resolve_wiki_project(root / "wiki")), "ops/oncall.md");
}

TEST(WikiPaths, PlainFormDropsTheExtendedLengthPrefix) {
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\Wikis\sales)").native(), R"(C:\Wikis\sales)");
  // The UNC form needs more than cutting: the two leading backslashes of a network path are put
  // back before the server name.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\server\share\wiki)").native(), R"(\\server\share\wiki)");
  EXPECT_EQ(strip_verbatim_prefix("/home/u/wiki").native(), "/home/u/wiki");
  // Without the backslash after the question mark the prefix is incomplete, so the text stays as
  // it is.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?)").native(), R"(\\?)");
}

// The command line the trust dialog shows reads, to a shell, as exactly the words that run.
TEST(WikiPaths, TheServerCommandLineQuotesWhatAShellWouldRead) {
  // Plain words stay bare, others go into single quotes. A quote inside closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. An empty word needs '' or it would
  // vanish from the command.
  struct Case {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/node", "/usr/bin/node"},
      {"mcp/server.js", "mcp/server.js"},
      {"a_b.c:d=e@f%g+h,i-j", "a_b.c:d=e@f%g+h,i-j"},
      {"", "''"},
      {"My Wikis/launch.mjs", "'My Wikis/launch.mjs'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a;rm -rf ~", "'a;rm -rf ~'"},
      {"`id`", "'`id`'"},
      {"*.md", "'*.md'"},
      {"Reunión", "'Reunión'"},
      {"two\nlines", "'two\nlines'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_shell(c.word), c.quoted) << c.word;

  // The space in the folder name forces quotes around the launcher's path, while mcp/server.js in
  // the same command stays bare.
  auto base = fresh_dir("wiki command");
  auto root = make_project(base / "My Wikis");
  auto paths = resolve_wiki_project(root / "wiki");
  EXPECT_EQ(wiki_server_command_line(paths, "/opt/node 20/bin/node"),
            "'/opt/node 20/bin/node' '" + root.string() + "/scripts/morvane/launch-plugin.mjs' mcp/server.js");
  // This test doesn't use the fixture, so it clears its own folder.
  fs::remove_all(base);
}

TEST_F(WikiProjectResolve, TrustIsGrantedOnceAndLostWhenTheLauncherChanges) {
  auto paths = resolve_wiki_project(root / "wiki");
  // Neither the file nor its folder exists yet. A missing store means no trust, and granting trust
  // has to create both.
  auto store = base / "settings/wikiTrust.json";
  EXPECT_FALSE(wiki_project_trusted(paths, store));
  EXPECT_THROW(require_wiki_trust(paths, store), WikiError);

  trust_wiki_project(paths, store);
  EXPECT_TRUE(wiki_project_trusted(paths, store));
  EXPECT_NO_THROW(require_wiki_trust(paths, store));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // Readable and writable by the owner alone. The mask removes the file type bits, which st_mode
  // holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The path stays the same and the content changes, so trust cannot rest on the path alone.
  write(paths.launcher, "// launcher, edited");
  EXPECT_FALSE(wiki_project_trusted(paths, store));
  try {
    require_wiki_trust(paths, store);
    // Reached only if the call above did not throw.
    ADD_FAILURE() << "a changed launcher is still trusted";
  } catch (const WikiError& e) {
    EXPECT_NE(std::string(e.what()).find("not trusted"), std::string::npos) << e.what();
  }
  trust_wiki_project(paths, store);
  EXPECT_TRUE(wiki_project_trusted(paths, store));

  // A damaged store trusts nothing, and trusting again repairs it.
  write(store, "{not json");
  // A store that doesn't parse reads as no trust and raises no error, so the user can simply grant
  // it again.
  EXPECT_FALSE(wiki_project_trusted(paths, store));
  trust_wiki_project(paths, store);
  EXPECT_TRUE(wiki_project_trusted(paths, store));
}

}  // namespace
}  // namespace parlova
