// The search made ready ahead of the first question: the vectors read and parsed on
// connections of their own, the model loaded from its folder, stopped at shutdown, and the
// runtime that loads the model writing nothing outside the program's folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "storage/database.h"
#include "kb/search.h"
#include "kb/store.h"
#include "rag.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

extern char** environ;

namespace parlova {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kb::ProjectSearchCache;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct RagPreparation : ::testing::Test {
  testing::TempHome home;
  fs::path file = home.path() / "parlova.db";
  std::shared_ptr<Db> db = open_database_at(file);
  std::atomic<bool> never{false};

  std::string project(const std::string& name) {
    return db->with([&](sqlite3* c) { return kb::create_rag_project(c, name, std::nullopt, std::nullopt).id; });
  }
  // A document of `rows` chunks with vectors of `dim` values drawn from `seed`, and a few
  // words that repeat so that the word bonus and ties matter.
  void put(const std::string& project_id, const std::string& name, int rows, int dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 4);
    const char* words[] = {"pricing", "support", "contract", "other", "pricing support"};
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < rows; ++i) {
      texts.push_back(std::string(words[pick(rng)]) + " " + name);
      std::vector<float> v(static_cast<std::size_t>(dim));
      for (auto& x : v) x = static_cast<float>(pick(rng)) / 4.0f;  // coarse: many equal scores
      kb::normalize_in_place(v);
      vectors.push_back(std::move(v));
    }
    db->with([&](sqlite3* c) {
      auto existing = kb::find_document_by_hash(c, project_id, name);
      auto doc = existing ? kb::get_rag_document(c, *existing)
                          : kb::insert_rag_document(c, project_id, name, "/docs/" + name, std::nullopt, name);
      kb::replace_document_chunks(c, doc, texts, vectors);
    });
  }
  void exec(const std::string& sql) {
    db->with([&](sqlite3* c) { Stmt(c, sql).run(); });
  }
  // The hits of a few queries from `cache` equal those of the project's rows read afresh.
  void expect_fresh(const std::string& project_id, ProjectSearchCache& cache, int dim) {
    auto rows = db->with([&](sqlite3* c) { return kb::load_indexed_chunks(c, project_id); });
    auto index = cache.index_for(*db, project_id);
    ASSERT_EQ(index->size(), rows.size());
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pick(0, 4);
    for (int q = 0; q < 4; ++q) {
      std::vector<float> query(static_cast<std::size_t>(dim));
      for (auto& x : query) x = static_cast<float>(pick(rng)) / 4.0f;
      kb::normalize_in_place(query);
      for (const char* text : {"", "pricing support"}) {
        auto got = index->rank(query, text, 12);
        auto want = kb::rank_chunks(rows, query, text, 12);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(kb::to_json(got[i]).dump(), kb::to_json(want[i]).dump()) << text << " #" << i;
        }
      }
    }
  }
};

// Read ahead on one or several threads, the documents rank exactly as read by the search,
// and the search takes them instead of reading them again.
TEST_F(RagPreparation, RanksAsAnUnpreparedSearch) {
  auto p = project("Sales");
  auto other = project("Other");
  for (int d = 0; d < 12; ++d) put(p, "doc" + std::to_string(d) + ".md", 40 + d * 60, 16, static_cast<unsigned>(d));
  put(other, "else.md", 30, 16, 77);
  // Written again: its rows now come after those of the later documents.
  put(p, "doc2.md", 300, 16, 500);
  // Rows that do not read, or have another length, are left out as the search leaves them.
  exec("UPDATE rag_chunks SET embedding_json = '[1,oops,0]' WHERE chunk_index % 97 = 3");
  exec("UPDATE rag_chunks SET embedding_json = '[1,0]' WHERE chunk_index % 89 = 5");
  for (std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ProjectSearchCache cache;
    cache.keep_only(p);
    ASSERT_TRUE(cache.prepare(file, p, never, threads));
    EXPECT_EQ(cache.prepared_documents(p), 12u);
    EXPECT_EQ(cache.prepared_documents(other), 0u);
    expect_fresh(p, cache, 16);
    EXPECT_EQ(cache.prepared_documents(p), 0u);  // taken by the index
    // A second preparation finds nothing left to read.
    ASSERT_TRUE(cache.prepare(file, p, never, threads));
    EXPECT_EQ(cache.prepared_documents(p), 0u);
  }
}

// Writes made while the documents are read ahead, or after, are what later searches see.
TEST_F(RagPreparation, WritesDuringAndAfterAreSeen) {
  struct Case {
    const char* name;
    int at_read;  // the read after which the write is made; -1: after the preparation
    std::function<void(RagPreparation&, const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"replaced while its first rows are parsed", 1,
       [](RagPreparation& t, const std::string& p) { t.put(p, "big.md", 700, 8, 1001); }},
      {"replaced between its reads", 2, [](RagPreparation& t, const std::string& p) { t.put(p, "big.md", 650, 8, 1002); }},
      {"renamed", 2,
       [](RagPreparation& t, const std::string&) {
         t.exec("UPDATE rag_documents SET name = 'renamed.md', source_path = '/moved.md' WHERE name = 'big.md'");
       }},
      {"removed", 1, [](RagPreparation& t, const std::string&) { t.exec("DELETE FROM rag_documents WHERE name = 'big.md'"); }},
      {"no longer searchable", 2,
       [](RagPreparation& t, const std::string&) { t.exec("UPDATE rag_documents SET status = 'indexing' WHERE name = 'small.md'"); }},
      {"another added", 1, [](RagPreparation& t, const std::string& p) { t.put(p, "new.md", 20, 8, 1003); }},
      {"replaced after the preparation", -1,
       [](RagPreparation& t, const std::string& p) { t.put(p, "small.md", 25, 8, 1004); }},
      {"removed after the preparation", -1,
       [](RagPreparation& t, const std::string&) {
         t.exec("DELETE FROM rag_chunks WHERE document_id IN (SELECT id FROM rag_documents WHERE name = 'small.md')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = project(c.name);
    put(p, "big.md", 600, 8, 1);  // three reads
    put(p, "small.md", 30, 8, 2);
    ProjectSearchCache cache;
    int reads = 0;
    cache.after_read_ahead = [&] {
      if (++reads == c.at_read) c.write(*this, p);
    };
    ASSERT_TRUE(cache.prepare(file, p, never));
    if (c.at_read < 0) c.write(*this, p);
    expect_fresh(p, cache, 8);
    // And once more after a later write, with the index in hand.
    put(p, "late.md", 10, 8, 3);
    expect_fresh(p, cache, 8);
  }
}

// An index in hand, then a document written again with as many rows, then read ahead: the
// next search ranks the new rows, not those of the index in hand.
TEST_F(RagPreparation, ReadAheadAfterAChangeReplacesTheIndexInHand) {
  auto p = project("Sales");
  put(p, "a.md", 30, 8, 1);
  put(p, "b.md", 30, 8, 2);
  ProjectSearchCache cache;
  auto in_hand = cache.index_for(*db, p);
  put(p, "a.md", 30, 8, 3);
  ASSERT_TRUE(cache.prepare(file, p, never));
  EXPECT_EQ(cache.prepared_documents(p), 1u);  // b is in the index in hand
  expect_fresh(p, cache, 8);
  EXPECT_NE(cache.index_for(*db, p), in_hand);
}

// While the vectors are read ahead, the database serves every other statement: a write
// made in the middle of a preparation ends without waiting for it.
TEST_F(RagPreparation, LeavesTheDatabaseFree) {
  auto p = project("Big");
  for (int d = 0; d < 4; ++d) put(p, "doc" + std::to_string(d) + ".md", 600, 8, static_cast<unsigned>(d));
  RagEngine engine;
  std::promise<void> paused, resume;
  auto resumed = resume.get_future().share();
  std::atomic<int> reads{0};
  engine.search_cache.after_read_ahead = [&] {
    if (++reads != 2) return;
    paused.set_value();
    resumed.wait_for(std::chrono::seconds(20));
  };
  auto waiting = paused.get_future();
  engine.choose_project(p);
  engine.start_preparation(db);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto wrote = std::async(std::launch::async, [&] {
    auto t = Clock::now();
    exec("UPDATE rag_projects SET prompt = 'be brief' WHERE id = '" + p + "'");
    return seconds_since(t);
  });
  bool in_time = wrote.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  resume.set_value();
  EXPECT_TRUE(in_time) << "a write waited for the preparation";
  EXPECT_LT(wrote.get(), 5.0);
  engine.wait_preparation();
  expect_fresh(p, engine.search_cache, 8);
}

// Stopping a preparation ends it within one read, however much is left to read.
TEST_F(RagPreparation, StopEndsItPromptly) {
  auto p = project("Big");
  for (int d = 0; d < 8; ++d) put(p, "doc" + std::to_string(d) + ".md", 800, 8, static_cast<unsigned>(d));
  RagEngine engine;
  // Each read takes a while, as on a slow disk: the whole preparation would take seconds.
  std::promise<void> started;
  std::atomic<int> reads{0};
  engine.search_cache.after_read_ahead = [&] {
    if (reads++ == 0) started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  auto first = started.get_future();
  engine.start_preparation(db);
  engine.choose_project(p);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto t = Clock::now();
  engine.stop_preparation();
  double took = seconds_since(t);
  EXPECT_LT(took, 3.0);
  EXPECT_LT(reads.load(), 10);  // of 32
  // A stopped engine prepares nothing again; a search reads for itself.
  engine.start_preparation(db);
  engine.wait_preparation();
  expect_fresh(p, engine.search_cache, 8);
}

// Started for a chosen project: the model comes from its folder (never from the hub) and
// runs, and the project's index is ready before the first search.
TEST_F(RagPreparation, LoadsTheModelFromItsFolderOnly) {
  testing::TinyModelHub hub;
  auto dir = model_cache_dir(hub.manifest);
  auto p = project("Sales");
  put(p, "a.md", 50, 8, 1);
  {
    RagEngine engine;
    hub.attach(engine);
    engine.choose_project(p);
    engine.start_preparation(db);  // the model's files are not there: not fetched
    engine.wait_preparation();
    EXPECT_EQ(**engine.model.lock(), nullptr);
    EXPECT_EQ(hub.server.hits(hub.path("onnx/model.onnx")), 0);
    EXPECT_EQ(engine.model_download_status()["state"], "absent");
  }
  for (const auto& f : hub.manifest.files) {
    testing::write_bytes(dir / f.local_name, testing::read_bytes(fs::path(PARLOVA_TINY_E5_DIR) / f.local_name));
  }
  RagEngine engine;
  hub.attach(engine);
  engine.start_preparation(db);
  engine.choose_project(p);
  engine.wait_preparation();
  EXPECT_NE(**engine.model.lock(), nullptr);
  EXPECT_EQ(hub.server.hits(hub.path("onnx/model.onnx")), 0);
  std::atomic<int> reads{0};
  engine.search_cache.on_document_read = [&](const std::string&) { ++reads; };
  auto index = engine.search_cache.index_for(*db, p);
  EXPECT_EQ(index->size(), 50u);
  EXPECT_EQ(reads.load(), 0);  // built by the preparation
  expect_fresh(p, engine.search_cache, 8);
}

// Only the project chosen for the coach is readied, and it stays kept. A project searched
// lately stays too, as one the cache keeps within its limits: choosing it reads nothing
// again, and the one chosen before, once searched, stays among those. With none chosen
// nothing is read or loaded.
TEST_F(RagPreparation, ReadiesAndKeepsOnlyTheChosenProject) {
  testing::TinyModelHub hub;
  auto dir = model_cache_dir(hub.manifest);
  for (const auto& f : hub.manifest.files) {
    testing::write_bytes(dir / f.local_name, testing::read_bytes(fs::path(PARLOVA_TINY_E5_DIR) / f.local_name));
  }
  auto a = project("A");
  put(a, "a.md", 50, 8, 1);
  auto b = project("B");
  put(b, "b1.md", 40, 8, 2);
  put(b, "b2.md", 30, 8, 3);
  RagEngine engine;
  hub.attach(engine);
  std::mutex m;
  std::vector<std::string> read;
  engine.search_cache.on_document_read = [&](const std::string& id) {
    std::lock_guard g(m);
    read.push_back(id);
  };
  auto reads = [&] {
    std::lock_guard g(m);
    return read.size();
  };
  auto& cache = engine.search_cache;
  cache.available_memory = [] { return 8ull << 30; };

  engine.start_preparation(db);
  engine.wait_preparation();
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(**engine.model.lock(), nullptr);

  engine.choose_project(a);
  engine.wait_preparation();
  EXPECT_EQ(reads(), 1u);
  EXPECT_NE(**engine.model.lock(), nullptr);
  EXPECT_TRUE(cache.holds(a));
  EXPECT_FALSE(cache.holds(b));
  std::weak_ptr<const kb::ChunkIndex> kept = cache.index_for(*db, a);
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(reads(), 1u);

  // Searched while not chosen: read for the search, and kept as searched lately.
  std::weak_ptr<const kb::ChunkIndex> searched = cache.index_for(*db, b);
  EXPECT_FALSE(searched.expired());
  EXPECT_TRUE(cache.holds(b));
  EXPECT_EQ(cache.prepared_documents(b), 0u);
  EXPECT_EQ(reads(), 3u);

  engine.choose_project(b);
  engine.wait_preparation();
  EXPECT_TRUE(cache.holds(a));
  EXPECT_TRUE(cache.holds(b));
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(cache.index_for(*db, b), searched.lock());
  EXPECT_EQ(reads(), 3u);

  engine.choose_project(std::nullopt);
  engine.wait_preparation();
  EXPECT_TRUE(cache.holds(b));
  engine.release_later(cache.let_go_recent(true));
  engine.wait_housekeeping();
  EXPECT_FALSE(cache.holds(a));
  EXPECT_FALSE(cache.holds(b));
  EXPECT_TRUE(kept.expired());
  EXPECT_TRUE(searched.expired());
  EXPECT_EQ(cache.prepared_documents(b), 0u);
  EXPECT_EQ(reads(), 3u);
  expect_fresh(a, cache, 8);
  expect_fresh(b, cache, 8);
}

// A search that comes while its project is read ahead takes what the preparation read, reads
// the rest itself and takes over the document the preparation has in hand once that one's
// current read is done: every document is read whole once, and the preparation leaves alone
// what the search read.
TEST_F(RagPreparation, ASearchDuringAPreparationReadsNothingTwice) {
  auto p = project("Big");
  for (int d = 0; d < 6; ++d) put(p, "doc" + std::to_string(d) + ".md", 600, 8, static_cast<unsigned>(d));
  ProjectSearchCache cache;
  cache.set_load_threads(2);
  std::atomic<std::thread::id> preparing{};
  std::promise<void> paused, resume, searched;
  auto resumed = resume.get_future().share();
  std::atomic<int> own_reads{0};
  cache.after_read_ahead = [&] {
    // The preparation stops at the start of its second document (the first takes three reads).
    if (std::this_thread::get_id() != preparing.load() || ++own_reads != 4) return;
    paused.set_value();
    resumed.wait_for(std::chrono::seconds(20));
  };
  std::mutex m;
  std::map<std::string, int> reads;
  cache.on_document_read = [&](const std::string& id) {
    std::lock_guard g(m);
    ++reads[id];
    int total = 0;
    for (const auto& [doc, n] : reads) total += n;
    if (total == 5) searched.set_value();
  };
  std::thread preparation([&] {
    preparing = std::this_thread::get_id();
    cache.prepare(file, p, never, 1);
  });
  auto waiting = paused.get_future();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto search = std::async(std::launch::async, [&] { return cache.index_for(*db, p); });
  bool others_read = searched.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  resume.set_value();
  preparation.join();
  ASSERT_TRUE(others_read);
  auto index = search.get();
  EXPECT_EQ(index->size(), 3600u);
  {
    std::lock_guard g(m);
    EXPECT_EQ(reads.size(), 6u);
    for (const auto& [doc, n] : reads) EXPECT_EQ(n, 1) << doc;
  }
  expect_fresh(p, cache, 8);
}

// While a search parses its rows, the database lock is free: a read and a write made then
// by other callers end without waiting for the search.
TEST_F(RagPreparation, ASearchParsesWithoutTheLock) {
  auto p = project("Big");
  for (int d = 0; d < 4; ++d) put(p, "doc" + std::to_string(d) + ".md", 600, 8, static_cast<unsigned>(d));
  for (std::size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    ProjectSearchCache cache;
    cache.set_load_threads(threads);
    std::atomic<int> slices{0};
    std::atomic<bool> served{false};
    // Kept outside the hook: a caller stuck behind the search ends once the search has.
    std::future<std::int64_t> other;
    cache.after_read_ahead = [&] {
      if (++slices != 3) return;
      other = std::async(std::launch::async, [&] {
        auto counts = db->with([&](sqlite3* c) { return kb::rag_status_counts(c, p); });
        exec("UPDATE rag_projects SET prompt = 'be brief' WHERE id = '" + p + "'");
        return counts.chunks;
      });
      served = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready && other.get() == 2400;
    };
    cache.index_for(*db, p);
    if (other.valid()) other.wait();
    EXPECT_TRUE(served.load()) << "another caller waited for the search";
    expect_fresh(p, cache, 8);
  }
}

// Run by the next test in a process of its own: loads the model and embeds a query.
TEST(RagModelHelper, DISABLED_LoadAndEmbed) {
  kb::ModelManifest manifest;
  manifest.files = {{"", "model.onnx", "", 0}, {"", "tokenizer.json", "", 0}, {"", "sentencepiece.bpe.model", "", 0}};
  auto model = kb::EmbeddingModel::load(PARLOVA_TINY_E5_DIR, manifest);
  EXPECT_EQ(model->embed({"query: pricing"}).size(), 1u);
}

// A process that loads the model writes nothing in the temporary folder or the user's cache
// folder, also outside a build pipeline (whose variables the runtime reads as "stay quiet").
TEST(RagModelFiles, NothingWrittenOutsideTheProgramsFolders) {
  testing::TempHome home;
  auto tmp = home.path() / "tmp";
  auto cache = home.path() / "cache";
  fs::create_directories(tmp);
  fs::create_directories(cache);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RagModelHelper.DISABLED_LoadAndEmbed";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {self.data(), filter.data(), also.data(), nullptr};
  const std::set<std::string> dropped = {"CI", "TF_BUILD", "GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS",
                                         "JENKINS_URL", "CODEBUILD_BUILD_ID", "BUILDKITE", "TEAMCITY_VERSION",
                                         "APPVEYOR", "BITBUCKET_BUILD_NUMBER", "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI",
                                         "ORT_DISABLE_TELEMETRY", "ORT_RUNNING_UNIT_TESTS", "TMPDIR", "XDG_CACHE_HOME"};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!dropped.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
  }
  env_s.push_back("TMPDIR=" + tmp.string());
  env_s.push_back("XDG_CACHE_HOME=" + cache.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& folder : {tmp, cache}) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << folder << " holds " << ::testing::PrintToString(left);
  }
}

}  // namespace
}  // namespace parlova
