// What of a knowledge project and its companion wiki reaches a coach prompt: the wiki folder
// test, selected pages, their fragments and limits, the semantic fragments and the queries
// taken from the navigator's trace.
#include <gtest/gtest.h>

#include "ai/coach/context.h"
#include "ai/coach/retrieval.h"
#include "ai/coach/text.h"
#include "ai/providers/prompt_language.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

// Builds a small project with its wiki on disk for each test, so a test may delete files without
// affecting the others.
struct CompanionProject : ::testing::Test {
  testing::TempHome home;
  // Each path is built from the member above it, and members are initialised in the order they are
  // declared, so this order must stay.
  fs::path root = home.path() / "morvane";
  fs::path wiki = root / "wiki";

  CompanionProject() {
    // Together with the wiki folder, this file and the launch script below make the folder count
    // as a wiki project.
    write_bytes(root / ".substrate.json", "{}");
    write_bytes(root / "scripts/morvane/launch-plugin.mjs", "");
    for (const char* page : {"domains/a.md", "domains/b.md", "domains/c.md", "domains/d.md", "domains/e.md", "notes/x.md"}) {
      write_bytes(wiki / page, "page");
    }
  }
  // Makes a document of project "p" whose source is a file of the wiki. Tests change the status,
  // or clear the path, to make it unfit for a match.
  kb::RagDocument doc(const std::string& id, const std::string& rel, const std::string& status = "indexed") {
    kb::RagDocument d;
    d.id = id;
    d.project_id = "p";
    d.status = status;
    d.original_source_path = (wiki / rel).string();
    return d;
  }
  static WikiNavResult nav_of(const std::vector<std::string>& paths) {
    WikiNavResult n;
    for (const auto& p : paths) {
      WikiPage page;
      page.path = p;
      n.pages.push_back(page);
    }
    return n;
  }
  static kb::RagSearchHit hit(const std::string& chunk, const std::string& document, std::optional<std::uint64_t> index) {
    kb::RagSearchHit h;
    h.chunk_id = chunk;
    h.document_id = document;
    // Differs from every page path on purpose, so a test can see the name being replaced by the
    // path.
    h.document_name = "stored-name";
    h.chunk_index = index;
    h.text = "text of " + chunk;
    return h;
  }
};

TEST_F(CompanionProject, WikiProjectNeedsAllThreeMarkers) {
  // The project is recognised from its root as well as from a folder deeper inside the wiki.
  EXPECT_TRUE(is_wiki_project_dir(wiki / "domains"));
  EXPECT_TRUE(is_wiki_project_dir(root));
  fs::remove(root / "scripts/morvane/launch-plugin.mjs");
  EXPECT_FALSE(is_wiki_project_dir(wiki / "domains"));
  // A folder that does not exist gives a plain no and does not throw.
  EXPECT_FALSE(is_wiki_project_dir(home.path() / "missing"));
}

TEST_F(CompanionProject, PagesMatchIndexedDocumentsMadeFromTheirFiles) {
  std::vector<kb::RagDocument> docs = {doc("da", "domains/a.md"), doc("db", "domains/b.md", "error"),
                                       doc("dx", "notes/x.md")};
  docs.push_back(doc("none", "domains/c.md"));
  // A document without a source path can belong to no page, so domains/c.md below finds nothing.
  docs.back().original_source_path.reset();
  // Only two of the seven match. The backslash is read as a slash, so a.md is found, and x.md is
  // found as it stands. The page b.md has a document in error, c.md has one without a source, and
  // the path that climbs out, the absolute one and the one with a drive letter are refused.
  auto nav = nav_of({"domains\\a.md", "domains/b.md", "domains/c.md", "../wiki/domains/a.md", "/abs/a.md",
                     "C:/domains/a.md", "notes/x.md"});
  auto map = match_selected_wiki_documents(nav, docs, "p", wiki);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"domains/a.md", "da"}, {"notes/x.md", "dx"}}));
  // Linked below the wiki, pages outside that folder do not match.
  EXPECT_EQ(match_selected_wiki_documents(nav, docs, "p", wiki / "domains").size(), 1u);
  // Linked at the project root (outside the wiki): nothing matches.
  EXPECT_TRUE(match_selected_wiki_documents(nav, docs, "p", root).empty());
  // The documents belong to project "p", so asking for another project finds none.
  EXPECT_TRUE(match_selected_wiki_documents(nav, docs, "other", wiki).empty());
}

TEST_F(CompanionProject, SelectedContextTakesFourPagesAndThreeHitsEach) {
  std::vector<kb::RagDocument> docs;
  for (char c : std::string("abcde")) docs.push_back(doc(std::string("d") + c, std::string("domains/") + c + ".md"));
  // The page a.md is listed twice but counts once. The four places therefore go to a, b, c and d,
  // and e is left out.
  auto nav = nav_of({"domains/a.md", "domains/a.md", "domains/b.md", "domains/c.md", "domains/d.md", "domains/e.md"});
  // The two numbers are the results found and the milliseconds taken, as the summary "5 results,
  // 230 ms" below shows.
  nav.trace = {{"wiki_find", "q", 5, 230}};
  std::vector<kb::RagSearchHit> hits;
  for (char c : std::string("abcde")) {
    // Five hits for each page, two more than a page may bring, so four pages give 12.
    for (int i = 0; i < 5; ++i) hits.push_back(hit(std::string(1, c) + std::to_string(i), std::string("d") + c, i));
  }
  // Comes last and without an index, when page a already has its three hits, so it must not
  // appear.
  hits.push_back(hit("noindex", "da", std::nullopt));
  auto s = build_selected_wiki_context(nav, hits, docs, "p", wiki);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pages.size(), 4u);
  ASSERT_EQ(s->hits.size(), 12u);
  EXPECT_EQ(s->hits[0].document_name, "domains/a.md");
  // Hits are grouped by page in the order of the pages: 0 to 2 belong to a, 3 to 5 to b, and the
  // last, 11, is the third of d.
  EXPECT_EQ(s->hits[3].chunk_id, "b0");
  EXPECT_EQ(s->hits[11].chunk_id, "d2");
  EXPECT_EQ(s->context.rfind("\n## Documentos Morvane seleccionados\n- domains/a.md\n", 0), 0u);
  EXPECT_NE(s->context.find("\n## Fragmento RAG [domains/a.md#0]\ntext of a0\n"), std::string::npos);
  ASSERT_EQ(s->tool_steps.size(), 1u);
  EXPECT_EQ(s->tool_steps[0].result_summary, "5 results, 230 ms");

  // A selected page without hits is dropped; no page with hits gives nothing.
  std::vector<kb::RagSearchHit> only_b = {hit("b0", "db", 0)};
  auto s2 = build_selected_wiki_context(nav, only_b, docs, "p", wiki);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->pages.size(), 1u);
  EXPECT_EQ(s2->context.find("domains/a.md"), std::string::npos);
  // The hit belongs to a document that no selected page matches, so there is no context at all,
  // not an empty one.
  EXPECT_FALSE(build_selected_wiki_context(nav, {hit("z", "dz", 0)}, docs, "p", wiki));
}

TEST(CoachContextText, ProjectContextStaysWithin20000Characters) {
  // The language is shared by the whole process, so it is kept here and put back by hand below. A
  // check that left the test early would skip that step.
  ai::PromptLanguage old = ai::prompt_language();
  ai::set_prompt_language(ai::PromptLanguage::English);
  EXPECT_EQ(format_project_rag_context("", "E"),
            "## PROJECT RAG CONTEXT\nProject instructions: \nUse only the evidence provided and cite its exact labels.\nE");
  std::string big;
  // Each é is one character but two bytes, so this text shows that the limit counts characters.
  // The heading and the instructions are part of the 20000.
  for (int i = 0; i < 30000; ++i) big += "é";
  EXPECT_EQ(char_count(format_project_rag_context("  p  ", big)), 20000u);
  ai::set_prompt_language(ai::PromptLanguage::Spanish);
  EXPECT_TRUE(format_project_rag_context("p", "").starts_with("## CONTEXTO RAG DEL PROYECTO\nInstrucciones del proyecto: p\n"));
  ai::set_prompt_language(old);
  // The prefix is never cut, even when it is longer than the limit. Only the text after it is:
  // "ab" leaves room for two more characters, which gives "abxy".
  EXPECT_EQ(truncate_with_prefix("abcdef", "xyz", 4), "abcdef");
  EXPECT_EQ(truncate_with_prefix("ab", "xyzw", 4), "abxy");
}

TEST(CoachContextText, SemanticFragmentsRespectTheirLimits) {
  auto make = [](const std::string& chunk, const std::string& document) {
    kb::RagSearchHit h;
    h.chunk_id = chunk;
    h.document_id = document;
    h.document_name = document + ".md";
    h.chunk_index = 1;
    h.text = "t";
    return h;
  };
  std::vector<kb::RagSearchHit> hits;
  // Six hits from six documents, which is as many documents as the context takes.
  for (int i = 0; i < 6; ++i) hits.push_back(make("c" + std::to_string(i), "d" + std::to_string(i)));
  std::string context;
  // The first is a known chunk, and d9 would be a seventh document. Chunk n2 belongs to the known
  // d1 and is added, which makes its repetition a known chunk too.
  format_semantic_fragment(hits, context, {make("c0", "d0"), make("n1", "d9"), make("n2", "d1"), make("n2", "d1")});
  ASSERT_EQ(hits.size(), 7u);  // a known chunk, and a seventh document, are passed over
  EXPECT_EQ(hits.back().chunk_id, "n2");
  EXPECT_EQ(context, "\n## Fragmento semántico [d1.md#1]\nt\n");

  std::vector<kb::RagSearchHit> full;
  // 18 hits are the limit, so even a new chunk of a known document is passed over.
  for (int i = 0; i < 18; ++i) full.push_back(make("f" + std::to_string(i), "d0"));
  std::string ctx;
  format_semantic_fragment(full, ctx, {make("new", "d0")});
  EXPECT_EQ(full.size(), 18u);

  std::vector<kb::RagSearchHit> few;
  // Leaves 10 of the 20000 characters. The heading of a fragment alone is longer than that, so the
  // short hit fits no better than the long one.
  std::string nearly_full(19990, 'x');
  auto long_hit = make("long", "d0");
  long_hit.text = std::string(50, 'y');
  format_semantic_fragment(few, nearly_full, {long_hit, make("short", "d0")});
  ASSERT_EQ(few.size(), 0u);  // no piece fits in the 10 characters left
}

TEST(CoachContextText, SupplementaryQueriesSkipTheFirstFind) {
  auto trace = [](std::vector<std::pair<std::string, std::string>> steps) {
    std::vector<WikiNavStep> t;
    for (auto& [tool, input] : steps) t.push_back({tool, input, 0, 0});
    return t;
  };
  // The first find, "a", is skipped, and the grep and the read do not count. Of the rest, "b" is
  // trimmed and "c" follows; "d" is dropped because two queries are the most.
  EXPECT_EQ(supplementary_wiki_queries(trace({{"wiki_find", "a"}, {"wiki_grep", "g"}, {"wiki_find", " b "},
                                              {"wiki_read", "r"}, {"wiki_find", "c"}, {"wiki_find", "d"}})),
            (std::vector<std::string>{"b", "c"}));
  // A blank query is left out and does not end the search, so "c" is still found.
  EXPECT_EQ(supplementary_wiki_queries(trace({{"wiki_find", "a"}, {"wiki_find", "  "}, {"wiki_find", "c"}})),
            (std::vector<std::string>{"c"}));
  EXPECT_TRUE(supplementary_wiki_queries(trace({{"wiki_find", "a"}})).empty());
}

TEST_F(CompanionProject, WikiDomainMapKeepsOnlyDomainDocuments) {
  std::vector<kb::RagDocument> docs = {doc("da", "domains/a.md"), doc("dx", "notes/x.md"), doc("de", "domains/e.md", "error")};
  auto map = map_wiki_domain_documents(docs, "p", wiki);
  // Keyed by document with the page as value, the reverse of the map for selected pages. The note
  // lies outside domains and the last document is in error, so one entry is left.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"da", "domains/a.md"}}));
}

}  // namespace
}  // namespace parlova
