// The blocking work of a coach run: the rerank of the wiki documents the navigator chose, the
// semantic supplement over the companion wiki's documents, and the wait that gives up at the
// run's deadline or when the run is cancelled.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "ai/coach/retrieval.h"
#include "storage/database.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

// ---- rerank of chosen documents ----------------------------------------------------------

struct StoredChunks : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<Db> db = open_database_at(home.path() / "parlova.db");
  std::string project = db->with([](sqlite3* c) { return kb::create_rag_project(c, "P", std::nullopt, std::nullopt).id; });

  // A document whose chunk k reads "<name><k>" and lies the further from (1, 0, 0) the larger
  // k is; `offset` moves the whole document further away.
  std::string document(const std::string& name, int chunks, float offset = 0, const std::string& status = "indexed") {
    return db->with([&](sqlite3* c) {
      auto doc = kb::insert_rag_document(c, project, name, "/docs/" + name, std::nullopt, "hash-" + name);
      std::vector<std::string> texts;
      std::vector<std::vector<float>> vectors;
      for (int k = 0; k < chunks; ++k) {
        texts.push_back(name + std::to_string(k));
        vectors.push_back({1.0f - offset - 0.05f * static_cast<float>(k), 0.1f, 0.0f});
      }
      kb::replace_document_chunks(c, doc, texts, vectors);
      if (status != "indexed") {
        Stmt(c, "UPDATE rag_documents SET status = ?1 WHERE id = ?2").bind(1, status).bind(2, doc.id).run();
      }
      return doc.id;
    });
  }
  std::vector<std::string> rerank(const std::vector<std::string>& ids) {
    auto out = rerank_selected_documents(*db, project, ids, {1.0f, 0.0f, 0.0f}, "");
    EXPECT_EQ(out.index(), 0u);
    std::vector<std::string> texts;
    if (auto* hits = std::get_if<0>(&out)) {
      for (const auto& h : *hits) texts.push_back(h.text);
    }
    return texts;
  }
};

TEST_F(StoredChunks, RerankTakesTheThreeClosestChunksOfEachChosenDocumentInListOrder) {
  auto a = document("a", 10);
  auto b = document("b", 10, 0.01f);
  // b is listed first: its chunks come first although a's are closer.
  EXPECT_EQ(rerank({b, a}), (std::vector<std::string>{"b0", "b1", "b2", "a0", "a1", "a2"}));

  auto c = document("c", 1);
  auto d = document("d", 1);
  auto e = document("e", 1);
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> texts;
  } cases[] = {
      // Only the first four ids count; a repeated id uses up one of them.
      {{c, d, e, a, b}, {"c0", "d0", "e0", "a0", "a1", "a2"}},
      {{c, c, d, e, a}, {"c0", "d0", "e0"}},
      {{"unknown", c}, {"c0"}},
  };
  for (const auto& k : cases) EXPECT_EQ(rerank(k.ids), k.texts);

  auto failed = document("f", 3, 0, "error");
  EXPECT_EQ(rerank({failed, c}), std::vector<std::string>{"c0"});
}

// ---- the semantic supplement -------------------------------------------------------------

struct WikiDocuments : ::testing::Test {
  testing::TempHome home;
  testing::TinyModelHub hub;
  std::shared_ptr<Db> db = open_database_at(home.path() / "parlova.db");
  RagEngine engine;
  fs::path root = fs::canonical(home.path()) / "morvane";
  fs::path wiki = root / "wiki";
  std::string project = db->with([](sqlite3* c) { return kb::create_rag_project(c, "Wiki", std::nullopt, std::nullopt).id; });
  std::vector<kb::RagDocument> documents;

  WikiDocuments() {
    hub.attach(engine);
    write_bytes(root / ".substrate.json", "{}");
    write_bytes(root / "scripts/morvane/launch-plugin.mjs", "");
    add("domains/a.md", "Invoices are sent on the first working day of each month.");
    add("domains/b.md", "Refunds are paid back within fourteen days of a return.\n\nReturns need the receipt.");
    add("notes/x.md", "Refunds and invoices are discussed every Friday.");
  }
  void add(const std::string& rel, const std::string& text) {
    write_bytes(wiki / rel, text);
    auto [chunks, vectors] = embed_passages(engine, text);
    documents.push_back(db->with([&](sqlite3* c) {
      auto doc = kb::insert_rag_document(c, project, rel, (wiki / rel).string(), (wiki / rel).string(), rel);
      return kb::replace_document_chunks(c, doc, chunks, vectors);
    }));
  }
  const kb::RagDocument& doc(const std::string& rel) {
    return *std::find_if(documents.begin(), documents.end(), [&](const auto& d) { return d.name == rel; });
  }
  std::string id_of(const std::string& rel) { return doc(rel).id; }
};

TEST_F(WikiDocuments, EachQueryChoosesOneNewDomainDocument) {
  const std::string long_query = "can you tell me when exactly the refunds for a returned order are paid back";
  const std::string short_query = "  when are invoices sent out  ";
  // a is already among the run's hits and x lies outside "domains/": b is the one choice left.
  auto s = semantic_wiki_supplement(engine, *db, {long_query, short_query}, documents, project, wiki, {id_of("domains/a.md")});
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0].tool, "semantic_search");
  EXPECT_EQ(s.steps[0].input, "order are paid back");  // the last four words of a long query
  EXPECT_EQ(s.steps[1].input, "when are invoices sent out");
  const auto b_chunks = std::min<std::int64_t>(3, doc("domains/b.md").chunk_count);
  ASSERT_GT(b_chunks, 0);
  EXPECT_TRUE(std::regex_match(s.steps[0].result_summary,
                               std::regex(R"(1 documento nuevo \(domains/b\.md\), )" + std::to_string(b_chunks) +
                                          R"( fragmentos, \d+ ms)")))
      << s.steps[0].result_summary;
  // Nothing is chosen twice.
  EXPECT_TRUE(std::regex_match(s.steps[1].result_summary, std::regex(R"(0 documentos nuevos, 0 fragmentos, \d+ ms)")))
      << s.steps[1].result_summary;
  ASSERT_EQ(s.hits.size(), static_cast<std::size_t>(b_chunks));
  for (const auto& h : s.hits) {
    EXPECT_EQ(h.document_name, "domains/b.md");
    EXPECT_EQ(h.document_id, id_of("domains/b.md"));
  }

  // With nothing seen, the two queries choose two different documents.
  auto both = semantic_wiki_supplement(engine, *db, {long_query, short_query}, documents, project, wiki, {});
  std::set<std::string> chosen;
  for (const auto& h : both.hits) chosen.insert(*h.document_id);
  EXPECT_EQ(chosen, (std::set<std::string>{id_of("domains/a.md"), id_of("domains/b.md")}));
}

TEST_F(WikiDocuments, AQueryThatCannotBeEmbeddedOnlyGetsAnEmptyStep) {
  RagEngine without_model;
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  without_model.configure(empty_hub.url(), hub.manifest);
  fs::remove_all(model_cache_dir(hub.manifest));  // the files the fixture's engine fetched
  auto s = semantic_wiki_supplement(without_model, *db, {"refunds"}, documents, project, wiki, {});
  ASSERT_EQ(s.steps.size(), 1u);
  EXPECT_TRUE(std::regex_match(s.steps[0].result_summary, std::regex(R"(0 documentos nuevos, 0 fragmentos, \d+ ms)")));
  EXPECT_TRUE(s.hits.empty());
}

// ---- the wait --------------------------------------------------------------------------

struct RetrievalWait : ::testing::Test {
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::pair<WakeSender, WakeReceiver> wake = make_wake();
  const SteadyTime past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const SteadyTime later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Runs the work at once, on the caller's thread, so it has ended before the wait begins.
  const CoachSpawn inline_spawn = [](std::function<void()> task) { task(); };
};

TEST_F(RetrievalWait, ADeadlineThatPassesWhileTheTaskRunsGivesTimeoutAndRaisesTheFlag) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto out = await_retrieval_task<int>(
      {}, [released] { released.wait(); return Fallible<int>(7); }, past, wake.second, cancelled);
  release.set_value();
  ASSERT_EQ(out.index(), 1u);
  EXPECT_EQ(std::get<1>(out), "timeout");
  EXPECT_TRUE(cancelled->load());
}

TEST_F(RetrievalWait, AFinishedTaskGivesItsResultEvenPastTheDeadline) {
  auto out = await_retrieval_task<int>(inline_spawn, [] { return Fallible<int>(7); }, past, wake.second, cancelled);
  ASSERT_EQ(out.index(), 0u);
  EXPECT_EQ(std::get<0>(out), 7);
  EXPECT_FALSE(cancelled->load());
}

TEST_F(RetrievalWait, EndsOfTheWait) {
  struct Case {
    const char* what;
    std::function<Fallible<int>()> work;
    bool fire;
    std::string error;
    bool flag;
  } cases[] = {
      {"the run is cancelled", [] { return Fallible<int>(1); }, true, "cancelled", true},
      {"the task says cancelled", [] { return Fallible<int>(std::in_place_index<1>, "cancelled"); }, false, "cancelled",
       true},
      {"the task fails", [] { return Fallible<int>(std::in_place_index<1>, "db poisoned"); }, false, "db poisoned", false},
      {"the task throws", []() -> Fallible<int> { throw std::runtime_error("boom"); }, false,
       "retrieval task failed: boom", false},
  };
  for (auto& c : cases) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_wake();
    if (c.fire) sender.fire();
    // A cancelled run's wait does not wait for the task: it is held until the wait is over.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto work = c.work;
    auto out = await_retrieval_task<int>(
        c.fire ? CoachSpawn{} : inline_spawn,
        [released, work, fire = c.fire] {
          if (fire) released.wait();
          return work();
        },
        later, receiver, flag);
    release.set_value();
    ASSERT_EQ(out.index(), 1u) << c.what;
    EXPECT_EQ(std::get<1>(out), c.error) << c.what;
    EXPECT_EQ(flag->load(), c.flag) << c.what;
  }
}

}  // namespace
}  // namespace parlova
