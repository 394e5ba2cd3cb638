/*
 * Runs the knowledge-base commands end to end, from the command call down to the rows, the managed
 * copies on disk and the search results. The tests built on the fixture talk to a core inside this
 * process, with a home folder of their own and a small embedding model served locally. They pass
 * JSON in and compare the answer, the error text, the files under Projects and, where an answer
 * cannot show it, the database or engine itself. Several tests swap the engine's model source or
 * hang a callback on it to look at the state halfway through an operation. The crash test starts
 * the real program instead, since a kill cannot be tried within this process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <tuple>

#include "storage/database.h"
#include "platform/paths.h"
#include "rag_folders.h"
#include "support/program.h"
#include "support/rag_fixtures.h"
#include "support/test_core.h"
#include "util/sha256.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Member order matters: docs is built from core's home folder, so core has to be declared first,
// and hub is destroyed before the core it is attached to. The constructor points the engine at the
// hub before a test body runs, so an import finds its model there unless the test configures
// another source.
struct RagCommands : ::testing::Test {
  testing::TestCore core;
  testing::TinyModelHub hub;
  fs::path docs = core.home.path() / "docs";
  RagCommands() { hub.attach(core.app.state<RagEngine>()); }

  // Runs a command that should succeed. The check is an EXPECT because a function returning a
  // value cannot use ASSERT, so after a failure the error value still reaches the caller, and
  // tests that index into a list check its size first where a wrong answer is likely.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << r.value.dump();
    return r.value;
  }
  // Returns the text of a command that should fail. A string error comes back bare, so tests can
  // compare it exactly; other values come back as their JSON text.
  std::string error(const std::string& command, const Json& args) {
    auto r = core.invoke(command, args);
    EXPECT_NE(r.status, 200) << command;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  // Returns the new project's id, which later calls pass as projectId and which is also the name
  // of its folder under Projects.
  std::string project(const std::string& name = "Sales") {
    return ok("rag_create_project", {{"input", {{"name", name}}}})["id"].get<std::string>();
  }
};

TEST_F(RagCommands, ProjectsAndStatus) {
  EXPECT_EQ(ok("rag_list_projects"), Json::array());
  auto id = project();
  // A null colour does not blank the field: the project still reports #38bdf8 afterwards, although
  // it was created without naming a colour.
  auto updated = ok("rag_update_project", {{"input", {{"id", id}, {"name", "Renamed"}, {"color", nullptr}, {"icon", "x"}}}});
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_EQ(updated["color"], "#38bdf8");
  // The input has no name, yet the answer is about the unknown project, so on an update a missing
  // name is no error in itself.
  EXPECT_EQ(error("rag_update_project", {{"input", {{"id", "nope"}}}}), "Proyecto RAG no encontrado");
  // Creating is stricter than updating: a null name and a missing name are both refused, with a
  // message that names the argument.
  EXPECT_NE(error("rag_create_project", {{"input", {{"name", nullptr}}}}).find("input"), std::string::npos);
  EXPECT_NE(error("rag_create_project", {{"input", {{"color", "#fff"}}}}).find("input"), std::string::npos);

  auto all = ok("rag_status", {{"projectId", nullptr}});
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(all.dump(),
            R"({"projectCount":1,"documentCount":0,"indexedDocumentCount":0,"chunkCount":0,"embeddingModel":"intfloat/multilingual-e5-small"})");
  // The project filter narrows the document and chunk counts but not projectCount, which stays 1
  // even for an id that does not exist.
  EXPECT_EQ(ok("rag_status", {{"projectId", "unknown"}})["projectCount"], 1);
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", id}}), Json::array());
  // Deleting an unknown id succeeds quietly, so repeating a delete does no harm.
  EXPECT_EQ(ok("rag_delete_project", {{"id", "unknown"}}), nullptr);
  EXPECT_EQ(ok("rag_delete_project", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("rag_list_projects"), Json::array());
}

TEST_F(RagCommands, ImportSearchReindexRefreshDelete) {
  auto id = project();
  write_bytes(docs / "pricing.md", "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  write_bytes(docs / "Informe t\xC3\xA9" "cnico.txt", "Support answers within 24 hours.\n");
  write_bytes(docs / "notes.docx", "binary");
  // The batch command answers 200 even though two of its four paths fail. The results keep the
  // order of sourcePaths, and a failure is told in its own entry.
  auto results = ok("rag_import_documents",
                    {{"projectId", id},
                     {"sourcePaths",
                      {(docs / "pricing.md").string(), (docs / "missing.md").string(), (docs / "notes.docx").string(),
                       (docs / "Informe t\xC3\xA9" "cnico.txt").string()}}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["document"]["status"], "indexed");
  EXPECT_EQ(results[0]["error"], nullptr);
  EXPECT_EQ(results[1]["error"], "documento no encontrado");
  EXPECT_EQ(results[1]["document"], nullptr);
  EXPECT_EQ(results[2]["error"], "Formato no soportado para RAG: .docx");
  auto informe = results[3]["document"];
  EXPECT_EQ(informe["name"], "Informe t\xC3\xA9" "cnico.txt");
  auto copy = fs::path(informe["sourcePath"].get<std::string>());
  EXPECT_EQ(copy.parent_path(), *platform::parlova_home() / "Projects" / id / "Documents");
  // Named by content: the same bytes are one file, whatever their name.
  EXPECT_EQ(copy.filename().string(), "f38c78b5652a35b56a4cd689076182344452a984b862468d9aa579f45ab4c282.txt");
  // The unsupported file is listed in "error" with that text.
  auto listed = ok("rag_list_documents", {{"projectId", id}});
  // Three rows for four paths: the missing file leaves no row, while the unsupported one does.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const Json& d) {
                            return d["name"] == "notes.docx" && d["status"] == "error" &&
                                   d["error"] == "Formato no soportado para RAG: .docx";
                          }),
            1);

  // The same content again returns the indexed document without another copy.
  write_bytes(docs / "copy.md", read_bytes(docs / "pricing.md"));
  // Content decides identity within the project, not the path: copy.md has the bytes of
  // pricing.md, so the answer is the existing row with its first name.
  auto same = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "copy.md").string()}});
  EXPECT_EQ(same["id"], results[0]["document"]["id"]);
  EXPECT_EQ(same["name"], "pricing.md");

  auto hits = ok("rag_search", {{"projectId", id}, {"query", "  How much does the Team plan cost?  "}});
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0]["documentName"], "pricing.md");
  EXPECT_EQ(hits[0]["chunkIndex"], 0);
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "   "}}), Json::array());
  EXPECT_EQ(ok("rag_search", {{"projectId", "unknown"}, {"query", "plan"}}), Json::array());
  // Two documents are indexed here, so a single hit shows that a limit of 0 is raised to one
  // instead of meaning none or no limit.
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "plan"}, {"limit", 0}}).size(), 1u);
  auto test = ok("rag_test_query", {{"projectId", id}, {"query", "Team plan"}});
  EXPECT_EQ(test["context"].get<std::string>().rfind("\n\n## PROJECT RAG CONTEXT\n", 0), 0u);
  // The project is looked up before the query is considered, so even an empty query reports the
  // unknown project. The plain search above answers an unknown project with an empty list instead.
  EXPECT_EQ(error("rag_test_query", {{"projectId", "unknown"}, {"query", ""}}), "Proyecto RAG no encontrado");

  // Edit the original: the refresh writes a new copy and the search sees the new text; the
  // old copy, which nothing names any more, goes.
  fs::path pricing_copy = results[0]["document"]["sourcePath"].get<std::string>();
  // Checked before the refresh, so that its absence afterwards proves a removal and not a wrong
  // path.
  ASSERT_TRUE(fs::exists(pricing_copy));
  write_bytes(docs / "pricing.md", "# Pricing\nThe Scale plan costs 49 EUR and includes single sign-on.\n");
  fs::remove(docs / "Informe t\xC3\xA9" "cnico.txt");
  // The three rows fall into three different counts: pricing.md was edited and is refreshed, the
  // text file's original was just removed and is unavailable, and notes.docx is refused once more
  // and counts as an error.
  auto report = ok("rag_refresh_imported", {{"projectId", id}});
  // The unsupported file's original is refused again: an error of the refresh.
  EXPECT_EQ(report.dump(), R"({"scanned":3,"refreshed":1,"unchanged":0,"unavailable":1,"errors":1,"withoutOriginal":0})");
  // With no edit in between, the second refresh finds the stored content equal to the original and
  // rewrites nothing.
  EXPECT_EQ(ok("rag_refresh_imported", {{"projectId", id}})["refreshed"], 0);
  EXPECT_FALSE(fs::exists(pricing_copy));
  hits = ok("rag_search", {{"projectId", id}, {"query", "single sign-on Scale"}});
  EXPECT_NE(hits[0]["text"].get<std::string>().find("Scale plan"), std::string::npos);
  // The id becomes part of a folder path, so one that would climb out of Projects is refused as
  // such.
  EXPECT_EQ(error("rag_refresh_imported", {{"projectId", ".."}}), "invalid project id");

  // A refresh to content another document holds changes nothing.
  write_bytes(docs / "other.md", "Other text entirely.\n");
  // Imported with text of its own first, then overwritten with what pricing.md holds now, so the
  // refresh meets content that already belongs to another row of the project.
  ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "other.md").string()}});
  write_bytes(docs / "other.md", read_bytes(docs / "pricing.md"));
  report = ok("rag_refresh_imported", {{"projectId", id}});
  EXPECT_EQ(report["errors"], 2);  // the clash and the unsupported file

  // Reindex works on the managed copy; a lost copy leaves the document in error.
  auto doc_id = informe["id"].get<std::string>();
  // The original of this document was removed earlier, so success here proves that a reindex reads
  // the managed copy.
  EXPECT_EQ(ok("rag_reindex_document", {{"documentId", doc_id}})["status"], "indexed");
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "Support answers within 24 hours"}})[0]["documentId"], doc_id);
  project("Unrelated write");
  // Takes away the last file the document could be read from; its original is gone already.
  fs::remove(copy);
  EXPECT_FALSE(error("rag_reindex_document", {{"documentId", doc_id}}).empty());
  for (auto& d : ok("rag_list_documents", {{"projectId", id}})) {
    if (d["id"] == doc_id) {
      EXPECT_EQ(d["status"], "error");
    }
  }
  EXPECT_EQ(error("rag_reindex_document", {{"documentId", "nope"}}), "Query returned no rows");
  // The searched rows follow the document's state, also when the parsed vectors are reused.
  for (auto& h : ok("rag_search", {{"projectId", id}, {"query", "Support answers within 24 hours"}, {"limit", 12}})) {
    // The limit of 12 is more than the indexed documents left, so the lost document would show up
    // here if its old chunks were still searched.
    EXPECT_NE(h["documentId"], doc_id);
  }

  // Deleting the project takes its managed copies with it, never the files they came from.
  auto project_dir = *platform::parlova_home() / "Projects" / id;
  ASSERT_TRUE(fs::exists(project_dir / "Documents"));
  ok("rag_delete_project", {{"id", id}});
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "plan"}}), Json::array());
  EXPECT_FALSE(fs::exists(project_dir));
  // The originals live outside the Projects folder; an edited, a duplicate, a clashing and an
  // unsupported one must all still be there.
  for (const char* name : {"pricing.md", "copy.md", "other.md", "notes.docx"}) EXPECT_TRUE(fs::exists(docs / name)) << name;
}

// A document of a type the knowledge base cannot read is kept: its copy and a row in "error"
// with the unsupported-format text, which the import fails with. Importing it again finds
// that row and fails the same way, adding nothing.
TEST_F(RagCommands, AnUnsupportedDocumentIsKeptInErrorAndTheImportFails) {
  auto id = project();
  const std::string bytes = "PK\x03\x04 not text";
  write_bytes(docs / "Minutes.DOCX", bytes);
  const std::string unsupported = "Formato no soportado para RAG: .docx";
  // The second round repeats the same import on purpose: it must fail with the same text and still
  // leave one row, which shows that the row in error is found again by its content.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The extension is lower-cased for the check and the message, giving .docx, while the row
    // keeps the name as the user wrote it.
    EXPECT_EQ(error("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "Minutes.DOCX").string()}}),
              unsupported);
    auto listed = ok("rag_list_documents", {{"projectId", id}});
    ASSERT_EQ(listed.size(), 1u) << attempt;
    EXPECT_EQ(listed[0]["name"], "Minutes.DOCX");
    EXPECT_EQ(listed[0]["status"], "error");
    EXPECT_EQ(listed[0]["error"], unsupported);
    EXPECT_EQ(listed[0]["chunkCount"], 0);
    EXPECT_EQ(listed[0]["originalSourcePath"], (docs / "Minutes.DOCX").string());
    const fs::path copy = listed[0]["sourcePath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), *platform::parlova_home() / "Projects" / id / "Documents");
    // The bytes are kept exactly, although no text can be drawn from them.
    EXPECT_EQ(read_bytes(copy), bytes);
  }
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "not text"}}), Json::array());
}

// A page without the system's file dialog sends the document's bytes; it keeps its own name,
// lands in the project like a picked file, and nothing is left in the temporary folder.
TEST_F(RagCommands, AnUploadedDocumentIsImportedUnderItsName) {
  auto id = project();
  // A temporary folder of the test's own, so that what an upload leaves behind can be listed
  // without files of other programs in between.
  fs::path temp = core.home.path() / "tmp";
  fs::create_directories(temp);
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer getenv returns may no longer be valid after the setenv
  // below.
  std::string before = saved ? saved : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  // Sent as a plain HTTP request, since the document travels as the raw body and its project and
  // name travel in headers instead of JSON arguments.
  auto upload = [&](const std::string& project_id, const std::string& name, const std::string& bytes) {
    auto r = testing::http_request(core.port, "POST", "/ipc/rag_import_upload",
                                   {{"X-Parlova-Token", core.bridge->token()},
                                    {"Content-Type", "application/octet-stream"},
                                    {"x-project-id", project_id},
                                    {"x-file-name", name}},
                                   bytes);
    return std::make_pair(r.status, r.body.empty() ? Json() : parse_json(r.body));
  };
  // The name arrives percent-encoded and decodes to "../Precios 2025.md". Only the last part is
  // kept, so the document is listed as "Precios 2025.md" and the name cannot steer where the file
  // is written.
  auto [status, doc] = upload(id, "..%2FPrecios%202025.md", "The Team plan costs 12 euros a month.\n");
  EXPECT_EQ(status, 200) << doc.dump();
  EXPECT_EQ(doc["name"], "Precios 2025.md");
  EXPECT_EQ(doc["status"], "indexed");
  EXPECT_EQ(ok("rag_search", {{"projectId", id}, {"query", "Team plan"}})[0]["documentName"], "Precios 2025.md");
  // The temporary file it came through is no original: none is named, and a refresh counts
  // the document as one without an original rather than as an original gone.
  EXPECT_EQ(doc["originalSourcePath"], nullptr);
  auto refreshed = ok("rag_refresh_imported", {{"projectId", id}});
  EXPECT_EQ(refreshed["withoutOriginal"], 1);
  EXPECT_EQ(refreshed["unavailable"], 0);
  EXPECT_EQ(refreshed["scanned"], 1);
  // Only the upload's own files count: the embedding runtime keeps files of its own there.
  auto leftovers = [&] {
    std::vector<std::string> ours;
    for (auto& e : fs::directory_iterator(temp)) {
      auto name = e.path().filename().string();
      if (name.rfind("parlova-", 0) == 0) ours.push_back(name);
    }
    return ours;
  };
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The three failures differ in what they leave. The .exe has a project and a name, so it is kept
  // as a row in error; without a project or a name the upload is refused before there is a
  // document to keep.
  for (const auto& [project_id, name, bytes, message] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {id, "notes.exe", "MZ", "Formato no soportado para RAG: .exe"},
           {"", "a.md", "x", "command rag_import_upload needs the project in x-project-id"},
           {id, "", "x", "the uploaded document has no file name"}}) {
    auto [bad_status, bad] = upload(project_id, name, bytes);
    EXPECT_NE(bad_status, 200) << name;
    EXPECT_EQ(bad, message) << name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << name;
  }
  // The unsupported document is kept in "error"; the refused uploads left nothing.
  auto listed = ok("rag_list_documents", {{"projectId", id}});
  // Two rows: the Markdown file uploaded first and the .exe kept in error.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const Json& d) {
                            return d["name"] == "notes.exe" && d["status"] == "error" &&
                                   d["error"] == "Formato no soportado para RAG: .exe";
                          }),
            1);
  // Keeps apart a variable that was set, even to nothing, and one that was not set, so later tests
  // in this process see what they would have seen before.
  if (saved) ::setenv("TMPDIR", before.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(RagCommands, ImportPathsAreChecked) {
  auto id = project();
  write_bytes(docs / "a.md", "alpha\n");
  // Under Projects, "../x" would land in the Parlova folder itself as "x", which is the place
  // checked next.
  EXPECT_EQ(error("rag_import_document", {{"projectId", "../x"}, {"sourcePath", (docs / "a.md").string()}}),
            "invalid project id");
  EXPECT_FALSE(fs::exists(*platform::parlova_home() / "x"));
  // This id has a valid form, so it passes the path check and is refused by the database when the
  // row is inserted. The managed folder must not remain after that failure.
  EXPECT_EQ(error("rag_import_document", {{"projectId", "no-such-project"}, {"sourcePath", (docs / "a.md").string()}}),
            "FOREIGN KEY constraint failed");
  EXPECT_FALSE(fs::exists(*platform::parlova_home() / "Projects" / "no-such-project"));
  ::mkfifo((docs / "pipe.md").c_str(), 0600);
  // The pipe is named .md so that its extension passes and its kind is what gets refused. Opening
  // a pipe for reading normally waits for a writer, so the kind must be found out without such an
  // open.
  EXPECT_EQ(error("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "pipe.md").string()}}),
            "source is not a regular supported document");
  EXPECT_EQ(error("rag_import_directory", {{"projectId", id}, {"directoryPath", (docs / "a.md").string()}}),
            "directorio no encontrado");

  // A pipe in the place of a managed copy fails the reindex at once instead of hanging it.
  auto doc = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "a.md").string()}});
  // The pipe takes the exact path the row names, so the reindex goes through its usual lookup and
  // meets it there.
  fs::path copy = doc["sourcePath"].get<std::string>();
  fs::remove(copy);
  ::mkfifo(copy.c_str(), 0600);
  EXPECT_EQ(error("rag_reindex_document", {{"documentId", doc["id"]}}), "source is not a regular file");
}

TEST_F(RagCommands, RelativePathsAreRefused) {
  auto id = project();
  write_bytes(docs / "a.md", "alpha\n");
  // The refusal ends with the path as it was given, which lets the expected text be built from
  // each case.
  const std::string refused = "relative paths are not accepted, give the full path: ";
  struct Case {
    const char* command;
    const char* key;
    std::string path;
  } cases[] = {
      {"rag_import_document", "sourcePath", "docs/a.md"},
      {"rag_import_document", "sourcePath", "./a.md"},
      {"rag_import_directory", "directoryPath", "docs"},
      {"rag_import_directory", "directoryPath", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, {{"projectId", id}, {c.key, c.path}}), refused + c.path) << c.command << " " << c.path;
  }
  // In a batch a relative path spoils its own entry and nothing else: the full path beside it is
  // still indexed, and the refused one adds no row.
  auto results = ok("rag_import_documents", {{"projectId", id}, {"sourcePaths", {"docs/a.md", (docs / "a.md").string()}}});
  EXPECT_EQ(results[0]["error"], refused + "docs/a.md");
  EXPECT_EQ(results[1]["document"]["status"], "indexed");
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", id}}).size(), 1u);
}

// Every file in the project's copy folder, hidden ones included.
std::vector<std::string> copy_folder(const std::string& project_id) {
  std::vector<std::string> out;
  auto dir = *platform::parlova_home() / "Projects" / project_id / "Documents";
  // A project that has not stored a copy may have no folder yet; that reads as an empty list,
  // where iterating it would throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RagCommands, ParallelImportsOfOneContentLeaveOneRowAndOneCopy) {
  auto id = project();
  const std::string text = "One content, imported many times at once under two names.\n";
  write_bytes(docs / "same.md", text);
  write_bytes(docs / "twin.md", text);
  std::atomic<int> failed{0};
  std::vector<std::thread> importers;
  // Even numbers import twin.md and odd ones same.md, twelve threads each, so the imports compete
  // both under one path and under two paths with equal content.
  for (int i = 0; i < 24; ++i) {
    // The counter is captured by value because the loop goes on changing it while the threads run.
    importers.emplace_back([&, i] {
      auto r = core.invoke("rag_import_document",
                           {{"projectId", id}, {"sourcePath", (docs / (i % 2 ? "same.md" : "twin.md")).string()}});
      if (r.status != 200) ++failed;
    });
  }
  for (auto& t : importers) t.join();
  // Losing the race is not an error: an import that finds the content already there answers with
  // the existing document.
  EXPECT_EQ(failed, 0);
  auto docs_listed = ok("rag_list_documents", {{"projectId", id}});
  ASSERT_EQ(docs_listed.size(), 1u);
  EXPECT_EQ(docs_listed[0]["status"], "indexed");
  fs::path copy = docs_listed[0]["sourcePath"].get<std::string>();
  // Comparing the whole folder also catches a leftover temporary piece, which a count of rows
  // would miss.
  EXPECT_EQ(copy_folder(id), std::vector<std::string>{copy.filename().string()});
  EXPECT_EQ(read_bytes(copy), text);
}

TEST_F(RagCommands, SearchRunsWhileALongImportEmbeds) {
  auto id = project();
  write_bytes(docs / "lighthouse.md", "The lighthouse is painted red and white.\n");
  ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "lighthouse.md").string()}});
  std::string long_text;
  // Long enough for more than two embedding batches, so there is a moment when some chunks are
  // embedded and others are not.
  for (int i = 0; i < 1000; ++i) {
    long_text += "Crane number " + std::to_string(i) + " lifts containers at the harbour from dawn until late at night. ";
  }
  write_bytes(docs / "harbour.md", long_text);

  // Between two batches of the long document, with the model free, a search goes through,
  // and the long document is not listed until its chunks are in.
  auto& engine = core.app.state<RagEngine>();
  Json during;
  std::vector<std::string> listed;
  std::size_t batches = 0;
  // The engine calls this between batches, in the middle of the import below. The commands it runs
  // need the model and the database, so the import must not hold either while it calls. The
  // callback refers to locals of this test and is therefore cleared once the import has returned.
  engine.on_passage_batch = [&](std::size_t done, std::size_t total) {
    ++batches;
    // True just once, after the first full batch, and only while batches remain, so the search and
    // the listing are taken halfway through.
    if (done == kb::kEmbeddingBatch && done < total) {
      during = ok("rag_search", {{"projectId", id}, {"query", "lighthouse colours"}});
      for (auto& d : ok("rag_list_documents", {{"projectId", id}})) listed.push_back(d["name"]);
    }
  };
  auto doc = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "harbour.md").string()}});
  engine.on_passage_batch = nullptr;
  EXPECT_GT(batches, 2u);
  ASSERT_TRUE(during.is_array());
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during[0]["documentName"], "lighthouse.md");
  // Had the rows been written as the batches came in, harbour.md would be listed here as well.
  EXPECT_EQ(listed, std::vector<std::string>{"lighthouse.md"});
  EXPECT_EQ(doc["status"], "indexed");
  // Confirms that the text really spanned more than two batches. The project's total checked next
  // is one higher than this count because of the single chunk of lighthouse.md.
  EXPECT_GT(doc["chunkCount"].get<int>(), static_cast<int>(2 * kb::kEmbeddingBatch));
  // Every chunk arrived, numbered in order, and nothing stayed staged.
  EXPECT_EQ(ok("rag_status", {{"projectId", id}})["chunkCount"], doc["chunkCount"].get<int>() + 1);
  auto& db = core.app.state<Db>();
  db.with([&](sqlite3* c) {
    // The three values together show numbering without a gap: three chunks give a lowest number of
    // 0, a highest of 2 and 3 distinct numbers, so highest plus one equals the count. Numbers 0, 1
    // and 3 would give 4 against 3.
    Stmt s(c, "SELECT MIN(chunk_index), MAX(chunk_index), COUNT(DISTINCT chunk_index) FROM rag_chunks WHERE document_id = ?1");
    s.bind(1, doc["id"].get<std::string>());
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 0);
    EXPECT_EQ(s.integer(1) + 1, s.integer(2));
    EXPECT_EQ(s.integer(2), doc["chunkCount"].get<int>());
    // A temp table is visible only to the connection that made it, so this count must go through
    // the core's own Db; a second connection would not find the table.
    Stmt staged(c, "SELECT COUNT(*) FROM temp.rag_chunk_stage");
    ASSERT_TRUE(staged.step());
    EXPECT_EQ(staged.integer(0), 0);
  });
}

TEST_F(RagCommands, DirectoryImportOrderAndSkips) {
  auto id = project();
  fs::path root = core.home.path() / "tree";
  write_bytes(root / "a" / "b.md", "bee\n");
  write_bytes(root / "a.md", "aye\n");
  write_bytes(root / "B.md", "big bee\n");
  write_bytes(root / "notes.MD", "notes\n");
  write_bytes(root / ".md", "hidden\n");
  write_bytes(root / "data.json", "{}\n");
  write_bytes(root / "Node_Modules" / "x.md", "skip\n");
  write_bytes(root / "sub" / ".git" / "y.md", "skip\n");
  write_bytes(core.home.path() / "outside" / "z.md", "outside\n");
  fs::create_directory_symlink(core.home.path() / "outside", root / "link");
  auto r = ok("rag_import_directory", {{"projectId", id}, {"directoryPath", root.string()}});
  // Counted are a/b.md, a.md, B.md and notes.MD. The extension check ignores case, and ".md" is a
  // hidden name without an extension. Node_Modules is skipped whatever its case, .git also below
  // another folder, and the link to a folder is not followed. The JSON file is passed over without
  // counting as an error, unlike an unsupported file that is named directly.
  EXPECT_EQ(r["discoveredCount"], 4);
  EXPECT_EQ(r["importedCount"], 4);
  EXPECT_EQ(r["errorCount"], 0);
  std::vector<std::string> order;
  for (auto& x : r["results"]) order.push_back(fs::path(x["sourcePath"].get<std::string>()).lexically_relative(root).string());
  // Paths are compared part by part, in byte order. "B.md" comes first because capitals sort
  // before small letters. "a/b.md" comes before "a.md" because its first part, "a", is shorter
  // than "a.md"; comparing whole strings would turn the two round, since a dot sorts before a
  // slash.
  EXPECT_EQ(order, (std::vector<std::string>{"B.md", "a/b.md", "a.md", "notes.MD"}));
  fs::path empty = core.home.path() / "empty";
  fs::create_directories(empty);
  // A folder with nothing to import is a success with zero counts, and the exact text also fixes
  // the order of the keys.
  EXPECT_EQ(ok("rag_import_directory", {{"projectId", id}, {"directoryPath", empty.string()}}).dump(),
            R"({"directoryPath":")" + empty.string() +
                R"(","discoveredCount":0,"importedCount":0,"errorCount":0,"results":[]})");
}

// A folder below the chosen one that cannot be listed (here: its path is longer than the
// system takes, which holds for every user) fails the whole import with the system's text,
// and nothing is imported.
TEST_F(RagCommands, AFolderThatCannotBeListedFailsTheWholeImport) {
  auto id = project();
  fs::path root = core.home.path() / "tree";
  write_bytes(root / "a.md", "Alpha notes.\n");
  fs::create_directories(root / "deep");
  // 250 characters stay below the usual limit of 255 for one name, while twenty such levels come
  // to over 5000 characters, past the 4096 that Linux takes for a whole path.
  const std::string level(250, 'd');
  // Made and removed one level at a time, relative to the level above.
  std::vector<int> levels{::open((root / "deep").c_str(), O_RDONLY | O_DIRECTORY)};
  // The loop stops at the first level that cannot be opened, leaving a negative descriptor at the
  // end for the check after it.
  for (int i = 0; i < 20 && levels.back() >= 0; ++i) {
    ::mkdirat(levels.back(), level.c_str(), 0755);
    // Opened relative to the level above, so the path given to the system is one name long,
    // however deep the tree has become.
    levels.push_back(::openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  }
  ASSERT_GE(levels.back(), 0);
  // The text carries the Linux error number 36, ENAMETOOLONG. Although a.md could have been read,
  // the command fails as a whole, so the tree is walked to its end before a file is imported.
  EXPECT_EQ(error("rag_import_directory", {{"projectId", id}, {"directoryPath", root.string()}}),
            "File name too long (os error 36)");
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", id}}), Json::array());
  EXPECT_FALSE(fs::exists(*platform::parlova_home() / "Projects" / id / "Documents") &&
               !fs::is_empty(*platform::parlova_home() / "Projects" / id / "Documents"));
  // Goes from the deepest level up, because a folder must be empty to be removed. The last entry
  // has no child and is just closed; for the others the child was closed in the round before and
  // is now removed by its short name. The condition counts down before the body runs, which lets
  // an unsigned index reach 0 and stop.
  for (std::size_t i = levels.size(); i-- > 0;) {
    if (i + 1 < levels.size()) ::unlinkat(levels[i], level.c_str(), AT_REMOVEDIR);
    ::close(levels[i]);
  }
}

TEST_F(RagCommands, TheExitStopsAnImport) {
  auto id = project();
  write_bytes(docs / "a.md", "Alpha notes.\n");
  // Set before the import starts, so the outcome does not depend on timing. The service belongs to
  // this test's core, so the flag needs no reset.
  core.app.state<RagFolderService>().stop = true;
  EXPECT_EQ(error("rag_import_directory", {{"projectId", id}, {"directoryPath", docs.string()}}),
            "the import was stopped because Parlova is closing");
  // Stopping fails the batch command as a whole, unlike a bad path, which would be told in its own
  // entry.
  EXPECT_EQ(error("rag_import_documents", {{"projectId", id}, {"sourcePaths", {(docs / "a.md").string()}}}),
            "the import was stopped because Parlova is closing");
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", id}}), Json::array());
}

TEST_F(RagCommands, PdfTextIsExtractedAndBadPdfsFailCleanly) {
  auto id = project();
  // The sentence searched for is in the second part of the document, so the extraction has to get
  // past the first.
  write_bytes(docs / "manual.pdf", testing::make_pdf({{"Chapter one: installation"}, {"The warranty lasts 36 months."}}));
  auto doc = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "manual.pdf").string()}});
  EXPECT_EQ(doc["status"], "indexed");
  auto hits = ok("rag_search", {{"projectId", id}, {"query", "warranty months"}});
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0]["text"].get<std::string>().find("warranty lasts 36 months"), std::string::npos);

  // It starts with a PDF header but has no structure behind it, so the type is accepted and the
  // failure comes from the extraction.
  write_bytes(docs / "broken.pdf", "%PDF-1.4\nthis is not really a pdf");
  auto text = error("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "broken.pdf").string()}});
  // Only the beginning is fixed; what follows depends on the cause.
  EXPECT_EQ(text.rfind("PDF text extraction failed", 0), 0u) << text;
  bool marked = false;
  for (auto& d : ok("rag_list_documents", {{"projectId", id}})) {
    // The row must hold the very text the command returned, so that the list and the failed import
    // tell the user the same thing.
    if (d["name"] == "broken.pdf") marked = d["status"] == "error" && d["error"] == text;
  }
  EXPECT_TRUE(marked);
}

TEST_F(RagCommands, DemoProjectOnAFreshHome) {
  // A regional tag such as es-AR counts as Spanish and gets the Spanish samples.
  auto demo = ok("rag_create_demo_project", {{"locale", "es-AR"}});
  EXPECT_EQ(demo["name"], "Wiki de prueba");
  EXPECT_EQ(demo["documentCount"], 3);
  EXPECT_GT(demo["chunkCount"].get<int>(), 0);
  std::vector<std::string> names;
  for (auto& d : ok("rag_list_documents", {{"projectId", demo["id"]}})) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["originalSourcePath"], nullptr);  // written for the import and removed: no original
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"precios.md", "preguntas.md", "producto.md"}));
  auto hits = ok("rag_search", {{"projectId", demo["id"]}, {"query", "precio plan Team usuario"}});
  ASSERT_FALSE(hits.empty());
  // Asking again in the same language returns the existing demo project instead of making a second
  // one.
  EXPECT_EQ(ok("rag_create_demo_project", {{"locale", "es"}})["id"], demo["id"]);
  fs::path tmp = core.home.path() / "tmp";
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  std::string old = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The language is matched with regard to case: "ES" is not taken as Spanish and falls back to
  // the English demo, which is a project of its own beside the Spanish one.
  auto english = ok("rag_create_demo_project", {{"locale", "ES"}});
  if (saved) ::setenv("TMPDIR", old.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(english["name"], "Demo wiki");
  EXPECT_TRUE(fs::is_empty(tmp));
  // The samples were written for the import and removed: nothing to follow, nothing missing.
  auto report = ok("rag_refresh_imported", {{"projectId", demo["id"]}});
  EXPECT_EQ(report["withoutOriginal"], 3);
  EXPECT_EQ(report["unavailable"], 0);
}

// Documents made before no original was recorded for staged files name their temporary file:
// a refresh counts them the same way and stops naming it.
TEST_F(RagCommands, AStaleStagingPathIsNoOriginal) {
  auto id = project();
  write_bytes(docs / "a.md", "Alpha notes.\n");
  auto doc = ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "a.md").string()}});
  // Has the form of a staging folder, with the parlova-doc- prefix inside the temporary folder,
  // but does not exist. By its absence alone the document would count as unavailable, so the
  // refresh has to recognise the path by its form.
  std::string staged = (platform::temp_dir() / "parlova-doc-Ab12Cd" / "a.md").string();
  core.app.state<Db>().with([&](sqlite3* c) {
    // Without a WHERE clause this changes all rows, which is fine as the project just imported its
    // one document.
    Stmt(c, "UPDATE rag_documents SET original_source_path = ?1").bind(1, staged).run();
  });
  auto report = ok("rag_refresh_imported", {{"projectId", id}});
  EXPECT_EQ(report["withoutOriginal"], 1);
  EXPECT_EQ(report["unavailable"], 0);
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", id}})[0]["originalSourcePath"], nullptr);
}

// With the search model missing every import ends in 'error': the counts say how many of the
// documents a search reaches, and a linked folder how many of its files.
TEST_F(RagCommands, CountsTellIndexedDocumentsFromDocuments) {
  auto id = project();
  write_bytes(docs / "a.md", "Alpha notes.\n");
  write_bytes(docs / "b.md", "Beta notes.\n");
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  // Keeps the manifest and changes only the address, so the engine looks for the same files and
  // finds none.
  core.app.state<RagEngine>().configure(empty_hub.url(), hub.manifest);
  // The returned text is not needed; the helper itself checks that the import failed.
  error("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "a.md").string()}});
  fs::path wiki = core.home.path() / "wiki";
  write_bytes(wiki / "x.md", "Ex notes.\n");
  write_bytes(wiki / "y.md", "Why notes.\n");
  auto folder = ok("rag_link_folder", {{"projectId", id}, {"directoryPath", fs::canonical(core.home.path()).string() + "/wiki"}});
  // The folder knows its two files, but neither could be embedded, so a search reaches none of
  // them.
  EXPECT_EQ(folder["documentCount"], 0);
  EXPECT_EQ(folder["fileCount"], 2);
  EXPECT_EQ(ok("rag_list_projects")[0]["indexedDocumentCount"], 0);
  // The model is available again from here on, but the document that failed before is not retried
  // by this.
  hub.attach(core.app.state<RagEngine>());
  ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "b.md").string()}});
  auto listed = ok("rag_list_projects")[0];
  // Two are a.md, still in error, and b.md. The files of the linked folder are not part of this
  // number, or it would be four.
  EXPECT_EQ(listed["documentCount"], 2);
  EXPECT_EQ(listed["indexedDocumentCount"], 1);
  auto status = ok("rag_status", {{"projectId", id}});
  EXPECT_EQ(status["documentCount"], 2);
  EXPECT_EQ(status["indexedDocumentCount"], 1);
}

TEST_F(RagCommands, DemoProjectWithoutAModelLeavesNothing) {
  // Port 1 on the loopback address normally has no listener, so the download fails at once without
  // a wait.
  core.app.state<RagEngine>().configure("http://127.0.0.1:1", hub.manifest);
  auto text = error("rag_create_demo_project", {{"locale", "en"}});
  // One cause, told once, although each of the three imports failed on it.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 0) << text;
  EXPECT_EQ(text.rfind("could not load the local RAG model", 0), 0u);
  EXPECT_EQ(ok("rag_model_status")["state"], "failed");
  // The project was created before its samples were imported, so a failed demo has to take it away
  // again.
  EXPECT_EQ(ok("rag_list_projects"), Json::array());
}

// The real program killed while an import waits for the model: the project stays as it was.
TEST(RagImportCrash, KillDuringImportLeavesTheProjectAsItWas) {
  // No core is built in this process: the started program uses this home, and a second core on the
  // same database would disturb what the test looks at.
  testing::TempHome home;
  testing::FakeHttpServer hub;
  auto manifest = kb::default_model_manifest();
  testing::FakeResponse slow{200, std::string(1 << 20, 'x')};
  // The server sends 4096 bytes of the 1 MiB body and then holds the answer until it is released,
  // which keeps the import waiting for its model for as long as the test needs.
  slow.pause_after = 4096;
  // The path is the one the engine asks for, put together from the repository, the revision and
  // the manifest's first file, so the first download is the one that stalls.
  hub.serve("/" + manifest.repo + "/resolve/" + manifest.revision + "/" + manifest.files[0].remote_path, slow);
  testing::Program program(PARLOVA_BINARY, {"--headless", "--port", "0"}, {{"PARLOVA_RAG_MODEL_HUB", hub.url()}});
  std::smatch m;
  std::string line = program.line();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)")))
      << line;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::string token = m[2];
  auto call = [&](const std::string& command, const Json& args) {
    return testing::http_request(port, "POST", "/ipc/" + command,
                                 {{"X-Parlova-Token", token}, {"Content-Type", "application/json"}}, to_json_text(args));
  };
  auto created = call("rag_create_project", {{"input", {{"name", "P"}}}});
  ASSERT_EQ(created.status, 200);
  std::string id = parse_json(created.body)["id"];
  write_bytes(home.path() / "a.md", "alpha beta gamma\n");
  // The call blocks until the program dies, so it needs a thread of its own. The broken connection
  // then surfaces as an exception, which must be caught here because one leaving a thread ends the
  // whole process.
  std::thread importer([&] {
    try {
      call("rag_import_document", {{"projectId", id}, {"sourcePath", (home.path() / "a.md").string()}});
    } catch (const std::exception&) {
      // the program is gone
    }
  });
  // Makes sure the import has reached the download; a kill sent earlier might hit the program
  // before it had written anything.
  ASSERT_TRUE(hub.wait_paused(std::chrono::seconds(30)));
  // SIGKILL cannot be handled, so none of the program's own clean-up runs and the disk stays as
  // the import had left it.
  program.signal(SIGKILL);
  program.wait();
  // Lets the held answer end, so the server is not still waiting when it is shut down.
  hub.release();
  importer.join();

  // Opened after the program has been waited for, so the file has no other user and shows what a
  // restart would find.
  auto db = open_database_at(*platform::parlova_home() / "parlova.db");
  auto docs = db->with([&](sqlite3* c) { return kb::list_rag_documents(c, id); });
  EXPECT_TRUE(docs.empty());
  auto project = db->with([&](sqlite3* c) { return kb::get_rag_project(c, id); });
  EXPECT_EQ(project.document_count, 0);
  EXPECT_EQ(project.chunk_count, 0);
  // Closes this connection before the next copy of the program opens the same database.
  db.reset();

  // The killed import left the piece of its copy; the next start sweeps it away, with a copy
  // no document names, and leaves files that are not managed copies alone.
  auto dir = *platform::parlova_home() / "Projects" / id / "Documents";
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].extension(), ".part");
  // Has the form of a managed copy, the content's SHA-256 followed by the extension, but no row
  // names it, so the sweep must take it.
  write_bytes(dir / (sha256_hex("orphan") + ".md"), "orphan");
  // The other form of managed name, an id followed by the file's name; the sweep has to recognise
  // it too.
  write_bytes(dir / "0b7d2c1e-3f4a-4b5c-8d6e-7f8091a2b3c4-old.md", "older orphan");
  write_bytes(dir / "notes of mine.txt", "not a copy");
  testing::Program again(PARLOVA_BINARY, {"--headless", "--port", "0"});
  // The folder is listed as soon as this line arrives, so the sweep has to be finished before the
  // program says it is ready.
  ASSERT_EQ(again.line().rfind("Parlova is ready at", 0), 0u);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"notes of mine.txt"});
}

// The wiki chosen for the coach stays parsed between searches, and so does one searched
// lately; a deleted wiki is let go at once and its results never come back.
TEST_F(RagCommands, SearchedWikisStayParsedAndADeletedOneIsGone) {
  auto& engine = core.app.state<RagEngine>();
  auto& cache = engine.search_cache;
  // Reports a fixed 8 GiB of free memory, so whether a wiki stays parsed does not depend on the
  // machine that runs the test.
  cache.available_memory = [] { return 8ull << 30; };
  auto id = project();
  write_bytes(docs / "pricing.md", "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  ok("rag_import_document", {{"projectId", id}, {"sourcePath", (docs / "pricing.md").string()}});
  const Json search = {{"projectId", id}, {"query", "Team plan"}};
  ASSERT_EQ(ok("rag_search", search).size(), 1u);
  EXPECT_TRUE(cache.holds(id));
  EXPECT_EQ(ok("rag_choose_coach_project", {{"projectId", id}}), nullptr);
  ASSERT_EQ(ok("rag_search", search).size(), 1u);
  EXPECT_TRUE(cache.holds(id));
  EXPECT_EQ(ok("rag_choose_coach_project", {{"projectId", nullptr}}), nullptr);
  // Giving up the choice does not drop the wiki, because the search before still keeps it as a
  // recent one.
  EXPECT_TRUE(cache.holds(id));
  // With the choice gone, being recent was the last reason to keep it, so this call releases it.
  cache.let_go_recent(true);
  EXPECT_FALSE(cache.holds(id));
  ASSERT_EQ(ok("rag_search", search).size(), 1u);
  // Searched and chosen again, so the delete below has to undo both reasons for keeping it.
  EXPECT_EQ(ok("rag_choose_coach_project", {{"projectId", id}}), nullptr);

  ok("rag_delete_project", {{"id", id}});
  // Checked before waiting for the housekeeping, since the cache must let go with the delete
  // itself and not with the later sweep.
  EXPECT_FALSE(cache.holds(id));
  EXPECT_EQ(ok("rag_search", search), Json::array());
  engine.wait_housekeeping();
  // Repeated after the sweep, to show that neither the search in between nor the housekeeping
  // brought the wiki back.
  EXPECT_EQ(ok("rag_search", search), Json::array());
  EXPECT_EQ(ok("rag_status")["chunkCount"], 0);
}

// Deleting a large wiki holds the lock for short steps only: the answer comes once its rows
// but its chunks are gone, the chunks go a few hundred at a time afterwards, and between two
// steps the status answers, without counting them.
TEST_F(RagCommands, ADeletedWikisChunksGoInStepsWhileTheStatusAnswers) {
  auto& db = core.app.state<Db>();
  auto& engine = core.app.state<RagEngine>();
  auto big = project("Big");
  auto other = project("Other");
  // Counts the table itself, because the status leaves out chunks whose project is gone and could
  // not show how far the sweep has come.
  auto raw_chunks = [&] {
    return db.with([](sqlite3* c) {
      Stmt s(c, "SELECT COUNT(*) FROM rag_chunks");
      s.step();
      return s.integer(0);
    });
  };
  db.with([&](sqlite3* c) {
    // Writes 30 documents of 100 chunks, 3000 in all, in one transaction. The vectors are made by
    // hand with three values each, so no model is needed.
    Transaction tx(c);
    for (int d = 0; d < 30; ++d) {
      auto doc = kb::insert_rag_document(c, big, "doc" + std::to_string(d) + ".md", "/docs/doc.md", std::nullopt,
                                         "hash" + std::to_string(d));
      kb::write_document_chunks(c, doc, std::vector<std::string>(100, "pricing"),
                                std::vector<std::vector<float>>(100, {1, 0, 0}));
    }
    // Two chunks of another project, which the sweep must leave alone; with them the table starts
    // at 3002 rows.
    auto doc = kb::insert_rag_document(c, other, "kept.md", "/docs/kept.md", std::nullopt, "kept");
    kb::write_document_chunks(c, doc, {"kept one", "kept two"}, {{1, 0, 0}, {0, 1, 0}});
    tx.commit();
  });
  struct Seen {
    std::int64_t left;
    Json status, big_status;
  };
  std::vector<Seen> seen;
  engine.on_sweep_step = [&] {
    // Records the first step only. The status commands need the database too, so the sweep must
    // have let go of its lock before it calls this. The raw count is taken first, as the items in
    // braces are evaluated in order.
    if (seen.empty()) seen.push_back({raw_chunks(), ok("rag_status"), ok("rag_status", {{"projectId", big}})});
  };
  ok("rag_delete_project", {{"id", big}});
  // The project is already gone from the list when the delete answers, before the sweep has been
  // waited for.
  EXPECT_EQ(ok("rag_list_projects").size(), 1u);
  engine.wait_housekeeping();
  ASSERT_EQ(seen.size(), 1u);
  // More than the other project's two chunks means that part of the deleted wiki was still in the
  // table at that moment, so the rows really went in more than one step.
  EXPECT_GT(seen[0].left, 2);
  // The status already gives the final number while the table still holds more, so a user does not
  // see the count shrink step by step.
  EXPECT_EQ(seen[0].status["chunkCount"], 2);
  EXPECT_EQ(seen[0].big_status["chunkCount"], 0);
  EXPECT_EQ(seen[0].big_status["documentCount"], 0);
  EXPECT_EQ(raw_chunks(), 2);
  EXPECT_EQ(ok("rag_status", {{"projectId", other}})["chunkCount"], 2);
}

}  // namespace
}  // namespace parlova
