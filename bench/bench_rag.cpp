// Figures for the knowledge base: ranking 100,000 chunks of 384 values, the first search of
// a stored 100,000-chunk project when nothing is parsed yet and after one document changes,
// the longest wait of a database read made by another caller during a first search, the
// memory of a process at rest with and without a wiki chosen for the coach,
// embedding throughput on the generated tiny model (and on the real one when PARLOVA_E5_DIR
// names a folder with its files), and a 200-page PDF import split into its steps.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "storage/database.h"
#include "kb/embedding.h"
#include "kb/import.h"
#include "kb/pdf_text.h"
#include "kb/search.h"
#include "kb/text.h"
#include "rag.h"
#include "support/program.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

// The same figures on the build before parsed vectors were kept per document, when every
// change to a project parsed all of its vectors again, single-threaded, each number read as a
// double and narrowed. Measured once with this program on the shared 8-core build machine
// under a load of about 40, so only the ratio to the figures printed beside them says much.
struct Before {
  double index_ms = 8714, search_ms = 8.87, cold_ms = 5484, imported_ms = 7094, replaced_ms = 6372, removed_ms = 5303,
         unchanged_ms = 14.6;
} constexpr kBefore;
// The first search with nothing parsed on the build that read the rows on one thread and
// parsed them on others, on the same machine when quiet.
constexpr double kOneReaderColdMs = 3007;
// The first search of a fresh process on the build before the search was prepared ahead (at
// 10 s after start it was as cold as at once), with the generated tiny model. Measured on the
// shared 8-core build machine under a load of about 35: the search with nothing prepared
// reads the vectors as it did then, so compare it only with a figure taken under such a load.
struct BeforeFirstSearch {
  double cold_ms = 5222, after_10s_ms = 5222;
} constexpr kBeforeFirstSearch;
// The build that parsed the vectors under the database lock and readied the four most
// recently changed projects from the start, coach or not: the first search with nothing
// prepared, one 0.65 s after start racing the preparation, the longest wait of `rag_status`
// behind a search, and the memory at rest of the whole program (with its window) at start and
// after one 100,000-chunk wiki was prepared.
struct BeforeLock {
  double cold_ms = 1600, racing_ms = 4400, status_wait_ms = 3900, rss_start_mb = 65, rss_prepared_mb = 300;
} constexpr kBeforeLock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_search() {
  constexpr int kRows = 100000, kDim = 384;
  std::mt19937 rng(1);
  std::normal_distribution<float> dist;
  const char* words[] = {"pricing", "support", "contract", "meeting", "warranty", "install", "invoice", "team"};
  std::vector<kb::RagChunkRow> rows;
  rows.reserve(kRows);
  std::vector<float> v(kDim);
  for (int i = 0; i < kRows; ++i) {
    for (auto& x : v) x = dist(rng);
    kb::normalize_in_place(v);
    std::string text;
    for (int w = 0; w < 40; ++w) text += std::string(words[(i + w * 7) % 8]) + " words" + std::to_string(w % 13) + " ";
    rows.push_back({"c" + std::to_string(i), "doc.md", "d", i % 30, "/doc.md", text, kb::embedding_to_json(v)});
  }
  auto t = Clock::now();
  kb::ChunkIndex index(rows);  // a copy of the rows, as before, so that the figures compare
  std::printf("search: parsing and indexing %d chunks from a list took %.0f ms (before: %.0f ms)\n", kRows, ms_since(t),
              kBefore.index_ms);

  std::vector<double> times;
  for (int q = 0; q < 40; ++q) {
    std::vector<float> query(kDim);
    for (auto& x : query) x = dist(rng);
    kb::normalize_in_place(query);
    t = Clock::now();
    auto hits = index.rank(query, "What does the pricing of the support contract say?", 5);
    times.push_back(ms_since(t));
    if (hits.size() != 5) std::printf("unexpected hit count %zu\n", hits.size());
  }
  std::sort(times.begin(), times.end());
  std::printf("search: %d chunks x %d values: median %.2f ms (before: %.2f ms), best %.2f ms, worst %.2f ms per query "
              "(goal < 5 ms)\n",
              kRows, kDim, times[times.size() / 2], kBefore.search_ms, times.front(), times.back());
}

// A stored project of 1,000 documents of 100 chunks; each search goes through the engine's
// cache of parsed vectors, as the commands and the coach do.
void bench_project_search() {
  constexpr int kDocuments = 1000, kChunksPerDocument = 100, kDim = 384;
  testing::TempHome home;
  auto db = open_database_at(home.path() / "parlova.db");
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  const char* words[] = {"pricing", "support", "contract", "meeting", "warranty", "install", "invoice", "team"};
  auto document = [&](int d) {
    std::pair<std::vector<std::string>, std::vector<std::vector<float>>> out;
    for (int i = 0; i < kChunksPerDocument; ++i) {
      std::string text;
      for (int w = 0; w < 40; ++w) text += std::string(words[(i + w * 7 + d) % 8]) + " words" + std::to_string(w % 13) + " ";
      out.first.push_back(text);
      std::vector<float> v(kDim);
      for (auto& x : v) x = dist(rng);
      kb::normalize_in_place(v);
      out.second.push_back(std::move(v));
    }
    return out;
  };
  std::string project_id;
  auto t = Clock::now();
  db->with([&](sqlite3* c) {
    Transaction tx(c);
    project_id = kb::create_rag_project(c, "Bench", std::nullopt, std::nullopt).id;
    for (int d = 0; d < kDocuments; ++d) {
      auto doc = kb::insert_rag_document(c, project_id, "doc" + std::to_string(d) + ".md", "/docs/doc.md",
                                         std::nullopt, "hash" + std::to_string(d));
      auto [chunks, vectors] = document(d);
      kb::write_document_chunks(c, doc, chunks, vectors);
    }
    tx.commit();
  });
  std::printf("project search: stored %d chunks in %.0f ms\n", kDocuments * kChunksPerDocument, ms_since(t));

  std::vector<float> query(kDim);
  for (auto& x : query) x = dist(rng);
  kb::normalize_in_place(query);
  const char* text = "What does the pricing of the support contract say?";
  auto search = [&](RagEngine& engine) {
    auto start = Clock::now();
    auto hits = engine.search_cache.index_for(*db, project_id)->rank(query, text, 5);
    double ms = ms_since(start);
    if (hits.size() != 5) std::printf("unexpected hit count %zu\n", hits.size());
    return ms;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // With nothing parsed, on as many threads as the engine takes by default and on one alone.
  std::vector<double> cold, cold_one;
  for (int run = 0; run < 3; ++run) {
    RagEngine fresh;
    cold.push_back(search(fresh));
    RagEngine alone;
    alone.search_cache.set_load_threads(1);
    cold_one.push_back(search(alone));
  }
  unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  RagEngine engine;
  engine.choose_project(project_id);  // kept between searches, as the coach's wiki is
  search(engine);
  std::vector<double> warm;
  for (int run = 0; run < 9; ++run) warm.push_back(search(engine));

  std::vector<double> imported, replaced, removed;
  for (int run = 0; run < 5; ++run) {
    db->with([&](sqlite3* c) {
      auto doc = kb::insert_rag_document(c, project_id, "new" + std::to_string(run) + ".md", "/docs/new.md",
                                         std::nullopt, "new" + std::to_string(run));
      auto [chunks, vectors] = document(kDocuments + run);
      kb::replace_document_chunks(c, doc, chunks, vectors);
    });
    imported.push_back(search(engine));
    db->with([&](sqlite3* c) {
      auto doc = kb::get_rag_document(c, *kb::find_document_by_hash(c, project_id, "hash" + std::to_string(run)));
      auto [chunks, vectors] = document(run);
      kb::replace_document_chunks(c, doc, chunks, vectors);
    });
    replaced.push_back(search(engine));
    db->with([&](sqlite3* c) {
      Stmt(c, "DELETE FROM rag_documents WHERE content_hash = ?1").bind(1, "new" + std::to_string(run)).run();
    });
    removed.push_back(search(engine));
  }
  std::printf("project search: %d chunks in %d documents, first search with nothing parsed: median %.0f ms on %u "
              "reading threads, %.0f ms on one (before: %.0f ms; with one reader: %.0f ms; goal < 1000 ms)\n",
              kDocuments * kChunksPerDocument, kDocuments, median(cold), threads, median(cold_one), kBefore.cold_ms,
              kOneReaderColdMs);
  std::printf("project search: first search after importing one document of %d chunks: median %.1f ms "
              "(before: %.0f ms; goal < 100 ms)\n",
              kChunksPerDocument, median(imported), kBefore.imported_ms);
  std::printf("project search: first search after replacing one document: median %.1f ms (before: %.0f ms); after "
              "removing one: median %.1f ms (before: %.0f ms); unchanged: median %.1f ms (before: %.1f ms)\n",
              median(replaced), kBefore.replaced_ms, median(removed), kBefore.removed_ms, median(warm),
              kBefore.unchanged_ms);
}

// A stored project of 100,000 chunks of 384 values (1,000 documents of 100) searched for the
// first time by a fresh process, as by a core just started: the query embedded (the model
// loaded first), the vectors read, the chunks ranked. At once with nothing prepared; 10 s
// after start with the project chosen for the coach from the start (the core readies the
// chosen wiki once its window has painted); and 0.65 s after start, while it is read ahead.
// The model is the generated tiny one unless PARLOVA_E5_DIR names the
// real one's files; a query vector of another length is replaced by a random one of 384.
constexpr const char* kFirstSearchText = "What does the pricing of the support contract say?";

kb::ModelManifest first_search_manifest() {
  kb::ModelManifest m;
  if (const char* real = std::getenv("PARLOVA_E5_DIR"); real && *real) {
    m = kb::default_model_manifest();
  } else {
    m.repo = "bench/tiny";
    m.revision = "1";
    m.files = {{"", "model.onnx", "", 0}, {"", "tokenizer.json", "", 0}, {"", "sentencepiece.bpe.model", "", 0}};
  }
  return m;
}

double rss_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / 1024.0;
}

// The child's part: prints the search's milliseconds, the embedding's and the index's, when
// the preparation ended (milliseconds after start; -1 when none ran), the hit count, and the
// longest wait for the database lock of another caller reading the project's counts (as
// `rag_status` does) over and over while the search ran. `mode`: "cold" (nothing prepared),
// "prepared" (the project chosen at start, searched 10 s later) or "racing" (chosen at start,
// searched 0.65 s later, while it is read ahead).
int first_search_child(const std::string& file, const std::string& project_id, const std::string& mode) {
  auto start = Clock::now();
  auto db = open_database_at(file);
  RagEngine engine;
  engine.configure("http://127.0.0.1:9", first_search_manifest());
  std::atomic<double> prepared_at{-1};
  std::thread watch;
  if (mode != "cold") {
    engine.start_preparation(db);
    engine.choose_project(project_id);
    watch = std::thread([&] {
      engine.wait_preparation();
      prepared_at = ms_since(start);
    });
    std::this_thread::sleep_until(start + (mode == "racing" ? std::chrono::milliseconds(650) : std::chrono::seconds(10)));
  }
  std::atomic<bool> searching{true};
  double longest_wait = 0;
  std::thread status([&] {
    while (searching) {
      auto asked = Clock::now();
      db->with([&](sqlite3* c) {
        longest_wait = std::max(longest_wait, ms_since(asked));
        kb::rag_status_counts(c, project_id);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // As `rag_search` does: the vectors read while the query is embedded.
  auto t = Clock::now();
  double index_ms = 0;
  auto reading = std::async(std::launch::async, [&] {
    auto index = engine.search_cache.index_for(*db, project_id);
    index_ms = ms_since(t);
    return index;
  });
  auto vector = embed_query(engine, kFirstSearchText);
  double embed_ms = ms_since(t);
  auto index = reading.get();
  if (vector.size() != 384) {
    std::mt19937 rng(9);
    std::normal_distribution<float> dist;
    vector.assign(384, 0.0f);
    for (auto& x : vector) x = dist(rng);
    kb::normalize_in_place(vector);
  }
  auto hits = index->rank(vector, kFirstSearchText, 5);
  double total_ms = ms_since(t);
  searching = false;
  status.join();
  if (watch.joinable()) watch.join();
  index.reset();
  // The same wiki searched again, then again right after one document of 100 chunks was
  // imported into it (written as the import writes it), as `rag_search` does each time.
  double second_ms = -1, imported_ms = -1;
  if (mode == "cold") {
    auto again = [&] {
      auto start_again = Clock::now();
      auto v = embed_query(engine, kFirstSearchText);
      if (v.size() != 384) v = vector;
      auto found = engine.search_cache.index_for(*db, project_id)->rank(v, kFirstSearchText, 5);
      if (found.size() != 5) std::fprintf(stderr, "unexpected hit count %zu\n", found.size());
      return ms_since(start_again);
    };
    second_ms = again();
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::normal_distribution<float> dist;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 100; ++i) {
      texts.push_back("imported pricing chunk " + std::to_string(i));
      std::vector<float> v(384);
      for (auto& x : v) x = dist(rng);
      kb::normalize_in_place(v);
      vectors.push_back(std::move(v));
    }
    std::string doc_id;
    db->with([&](sqlite3* c) {
      auto doc = kb::insert_rag_document(c, project_id, "imported.md", "/docs/imported.md", std::nullopt,
                                         "imported-" + std::to_string(::getpid()));
      doc_id = doc.id;
      kb::replace_document_chunks(c, doc, texts, vectors);
    });
    imported_ms = again();
    db->with([&](sqlite3* c) { Stmt(c, "DELETE FROM rag_documents WHERE id = ?1").bind(1, doc_id).run(); });
  }
  std::printf("%.1f %.1f %.1f %.0f %zu %.1f %.1f %.1f\n", total_ms, embed_ms, index_ms, prepared_at.load(), hits.size(),
              longest_wait, second_ms, imported_ms);
  return 0;
}

// Asks the project's counts under the lock, as `rag_status` does, over and over until told to
// stop, keeping the longest wait for the lock.
struct StatusPoller {
  Db& db;
  std::string project_id;
  std::atomic<bool> running{true};
  std::atomic<double> longest{0};
  std::thread thread;
  StatusPoller(Db& d, std::string id) : db(d), project_id(std::move(id)) {
    thread = std::thread([this] {
      while (running) {
        auto asked = Clock::now();
        db.with([&](sqlite3* c) {
          longest = std::max(longest.load(), ms_since(asked));
          kb::rag_status_counts(c, project_id);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  double stop() {
    running = false;
    thread.join();
    return longest;
  }
};

double rss_mb();

// The status sent right behind a change of the coach's choice away from a readied wiki: the
// synchronous commands run one after the other, so it answers once the change has and then
// itself. Prints that time in ms.
int choice_child(const std::string& file, const std::string& project_id) {
  auto db = open_database_at(file);
  RagEngine engine;
  engine.configure("http://127.0.0.1:9", first_search_manifest());
  engine.start_preparation(db);
  engine.choose_project(project_id);
  engine.wait_preparation();
  // The same status alone first, for comparison.
  auto alone = Clock::now();
  db->with([&](sqlite3* c) { kb::rag_status_counts(c, std::nullopt); });
  double alone_ms = ms_since(alone);
  auto t = Clock::now();
  engine.choose_project(std::nullopt);
  double choice_ms = ms_since(t);
  db->with([&](sqlite3* c) { kb::rag_status_counts(c, std::nullopt); });
  std::printf("%.1f %.1f %.1f\n", ms_since(t), choice_ms, alone_ms);
  return 0;
}

// Deleting a searched (so readied) wiki as `rag_delete_project` does, followed by a status on
// the same lane, while another caller reads the counts over and over. Prints the lane's time
// to the status's answer, the longest wait of the other caller, and when the last chunk went.
int delete_child(const std::string& file, const std::string& project_id) {
  auto db = open_database_at(file);
  RagEngine engine;
  std::vector<float> query(384, 0.0f);
  query[0] = 1;
  engine.search_cache.index_for(*db, project_id)->rank(query, kFirstSearchText, 5);
  StatusPoller poller(*db, project_id);
  std::size_t steps = 0;
  double longest_gap = 0;
  auto last = Clock::now();
  engine.on_sweep_step = [&] {
    ++steps;
    longest_gap = std::max(longest_gap, ms_since(last));
    last = Clock::now();
  };
  auto t = Clock::now();
  kb::delete_project_with_copies(*db, project_id);
  if (std::getenv("BENCH_STEPS")) std::fprintf(stderr, "first step %.1f ms\n", ms_since(t));
  last = Clock::now();
  engine.forget_project(project_id);
  engine.sweep_later(db);
  db->with([&](sqlite3* c) { kb::rag_status_counts(c, std::nullopt); });
  double lane_ms = ms_since(t);
  engine.wait_housekeeping();
  if (std::getenv("BENCH_STEPS")) {
    std::fprintf(stderr, "steps: %zu, longest gap between two %.1f ms\n", steps, longest_gap);
  }
  double swept_ms = ms_since(t);
  double longest = poller.stop();
  std::printf("%.1f %.1f %.1f\n", lane_ms, longest, swept_ms);
  return 0;
}

// Six first searches started together in a fresh process, two on each of three wikis, while
// another caller reads the counts over and over. Prints the longest wait of that caller and
// the slowest search.
int concurrent_child(const std::string& file, const std::vector<std::string>& projects) {
  auto db = open_database_at(file);
  RagEngine engine;
  std::vector<float> query(384, 0.0f);
  query[0] = 1;
  StatusPoller poller(*db, projects[0]);
  std::atomic<double> slowest{0};
  std::vector<std::thread> searches;
  auto t = Clock::now();
  for (int i = 0; i < 6; ++i) {
    searches.emplace_back([&, i] {
      engine.search_cache.index_for(*db, projects[i % projects.size()])->rank(query, kFirstSearchText, 5);
      slowest = std::max(slowest.load(), ms_since(t));
    });
  }
  for (auto& s : searches) s.join();
  double longest = poller.stop();
  std::printf("%.1f %.1f\n", longest, slowest.load());
  return 0;
}

// Resident memory of a fresh process at rest, then after searching each wiki in turn (what
// the cache keeps of them within its limits). Prints one figure per step, in MB.
int wikis_rest_child(const std::string& file, const std::vector<std::string>& projects) {
  auto db = open_database_at(file);
  RagEngine engine;
  std::vector<float> query(384, 0.0f);
  query[0] = 1;
  auto settle = [&] {
    engine.wait_housekeeping();
    malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return rss_mb();
  };
  std::vector<double> figures{settle()};
  for (const auto& id : projects) {
    engine.search_cache.index_for(*db, id)->rank(query, kFirstSearchText, 5);
    figures.push_back(settle());
  }
  for (double f : figures) std::printf("%.0f ", f);
  std::printf("\n");
  return 0;
}

// The child's part for memory at rest: a process with the database open and the engine made,
// as the core at rest. `mode`: "idle" (no preparation started), "none" (started, no wiki
// chosen), "chosen" (the project chosen and readied) or "released" (chosen, readied, then no
// wiki chosen). Prints the resident set in MB once settled.
int rest_child(const std::string& file, const std::string& project_id, const std::string& mode) {
  auto db = open_database_at(file);
  RagEngine engine;
  engine.configure("http://127.0.0.1:9", first_search_manifest());
  if (mode != "idle") engine.start_preparation(db);
  if (mode == "chosen" || mode == "released") {
    engine.choose_project(project_id);
    engine.wait_preparation();
  }
  if (mode == "released") {
    engine.choose_project(std::nullopt);
    engine.wait_preparation();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%.1f\n", rss_mb());
  return 0;
}

void bench_first_search() {
  constexpr int kDocuments = 1000, kChunksPerDocument = 100, kDim = 384;
  testing::TempHome home;
  auto file = home.path() / "parlova.db";
  auto db = open_database_at(file);
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  const char* words[] = {"pricing", "support", "contract", "meeting", "warranty", "install", "invoice", "team"};
  std::string project_id;
  std::vector<std::string> small_wikis;
  auto write_wiki = [&](sqlite3* c, const std::string& name, int documents) {
    auto id = kb::create_rag_project(c, name, std::nullopt, std::nullopt).id;
    for (int d = 0; d < documents; ++d) {
      std::vector<std::string> texts;
      std::vector<std::vector<float>> vectors;
      for (int i = 0; i < kChunksPerDocument; ++i) {
        std::string text;
        for (int w = 0; w < 40; ++w) text += std::string(words[(i + w * 7 + d) % 8]) + " words" + std::to_string(w % 13) + " ";
        texts.push_back(text);
        std::vector<float> v(kDim);
        for (auto& x : v) x = dist(rng);
        kb::normalize_in_place(v);
        vectors.push_back(std::move(v));
      }
      auto doc = kb::insert_rag_document(c, id, "doc" + std::to_string(d) + ".md", "/docs/doc.md",
                                         std::nullopt, "hash" + std::to_string(d));
      kb::write_document_chunks(c, doc, texts, vectors);
    }
    return id;
  };
  db->with([&](sqlite3* c) {
    Transaction tx(c);
    project_id = write_wiki(c, "Bench", kDocuments);
    // Three smaller wikis of 32,000 chunks, for searches at once and memory with several ready.
    for (int w = 0; w < 3; ++w) small_wikis.push_back(write_wiki(c, "Small " + std::to_string(w), 320));
    tx.commit();
  });
  db.reset();
  if (const char* keep = std::getenv("BENCH_KEEP_DB")) {
    // For profiling by hand: the database, and the wikis' ids, then nothing else.
    std::filesystem::copy_file(file, keep);
    std::printf("%s", project_id.c_str());
    for (const auto& id : small_wikis) std::printf(" %s", id.c_str());
    std::printf("\n");
    return;
  }
  auto manifest = first_search_manifest();
  auto model_dir = model_cache_dir(manifest);
  std::filesystem::create_directories(model_dir);
  const char* real = std::getenv("PARLOVA_E5_DIR");
  std::filesystem::path from = real && *real ? std::filesystem::path(real) : std::filesystem::path(PARLOVA_TINY_E5_DIR);
  for (const auto& f : manifest.files) std::filesystem::copy_file(from / f.local_name, model_dir / f.local_name);
  const char* label = real && *real ? "intfloat/multilingual-e5-small" : "generated tiny model";

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = [&](const char* mode) {
    testing::Program child(self, {"--first-search", file.string(), project_id, mode});
    std::string line = child.line(std::chrono::seconds(120));
    child.wait(std::chrono::seconds(30));
    double total = -1, embed = -1, index = -1, ready = -1, hits = -1, wait = -1, second = -1, imported = -1;
    std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &total, &embed, &index, &ready, &hits, &wait, &second,
                &imported);
    return std::array<double, 7>{total, embed, index, ready, wait, second, imported};
  };
  auto median_of = [](std::vector<std::array<double, 7>> runs) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return runs[runs.size() / 2];
  };
  std::vector<std::array<double, 7>> cold, warm, racing;
  double longest_wait = 0;
  for (int i = 0; i < 3; ++i) {
    cold.push_back(run("cold"));
    warm.push_back(run("prepared"));
    racing.push_back(run("racing"));
    for (const auto* runs : {&cold, &warm, &racing}) longest_wait = std::max(longest_wait, runs->back()[4]);
  }
  auto c = median_of(cold), w = median_of(warm), r = median_of(racing);
  std::printf("first search, fresh process, %d chunks x %d values (%s), nothing prepared: median %.0f ms "
              "(embedding %.0f ms, vectors %.0f ms; before: %.0f ms, %.0f ms on the build that parsed under the "
              "lock; goal < 1000 ms)\n",
              kDocuments * kChunksPerDocument, kDim, label, c[0], c[1], c[2], kBeforeFirstSearch.cold_ms,
              kBeforeLock.cold_ms);
  std::printf("first search, fresh process, 10 s after start with the project chosen from the start: median %.1f ms "
              "(embedding %.1f ms, vectors %.1f ms; preparation done %.0f ms after start; before: %.0f ms; "
              "goal < 100 ms)\n",
              w[0], w[1], w[2], w[3], kBeforeFirstSearch.after_10s_ms);
  std::printf("first search, fresh process, 0.65 s after start while the chosen project is read ahead: median %.0f "
              "ms (vectors %.0f ms; before: %.0f ms)\n",
              r[0], r[2], kBeforeLock.racing_ms);
  std::printf("database read by another caller (the project's counts, as rag_status) during those searches: longest "
              "wait for the lock %.1f ms over %d searches; median of the longest per search with nothing prepared "
              "%.1f ms (before: %.0f ms; goal < 100 ms)\n",
              longest_wait, 9, c[4], kBeforeLock.status_wait_ms);

  std::vector<double> seconds, imports;
  for (const auto& r : cold) {
    seconds.push_back(r[5]);
    imports.push_back(r[6]);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(imports.begin(), imports.end());
  std::printf("the same wiki, not chosen, searched again in that process: median %.1f ms, worst %.1f ms (before: "
              "1100-2100 ms every time; goal < 50 ms)\n",
              seconds[seconds.size() / 2], seconds.back());
  std::printf("a search right after importing one document of 100 chunks into it: median %.1f ms, worst %.1f ms "
              "(before: 1050 ms; goal < 100 ms)\n",
              imports[imports.size() / 2], imports.back());

  auto figures = [&](std::vector<std::string> args) {
    testing::Program child(self, args);
    std::string line = child.line(std::chrono::seconds(300));
    child.wait(std::chrono::seconds(60));
    std::vector<double> out;
    std::istringstream in(line);
    for (double v; in >> v;) out.push_back(v);
    return out;
  };
  std::vector<double> choice, change, alone;
  for (int i = 0; i < 3; ++i) {
    auto f = figures({"--choice", file.string(), project_id});
    choice.push_back(f[0]);
    change.push_back(f[1]);
    alone.push_back(f[2]);
  }
  std::sort(choice.begin(), choice.end());
  std::printf("rag_status sent behind a change of the coach's choice away from this readied wiki: median %.1f ms, "
              "worst %.1f ms; the change itself at most %.1f ms, the same status alone at most %.1f ms (before: 290 "
              "ms; goal < 100 ms)\n",
              choice[1], choice.back(), *std::max_element(change.begin(), change.end()),
              *std::max_element(alone.begin(), alone.end()));

  std::vector<double> together_wait, together_slowest;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{"--concurrent", file.string()};
    for (const auto& id : small_wikis) args.push_back(id);
    auto f = figures(args);
    together_wait.push_back(f[0]);
    together_slowest.push_back(f[1]);
  }
  std::sort(together_wait.begin(), together_wait.end());
  std::printf("six first searches at once, fresh process, two on each of three wikis of 32,000 chunks: a "
              "synchronous read waited for the lock at most %.1f ms (median of runs %.1f ms; before: 600-800 ms; goal "
              "< 100 ms); the slowest search took %.0f ms\n",
              together_wait.back(), together_wait[1], *std::max_element(together_slowest.begin(), together_slowest.end()));

  {
    std::vector<std::string> args{"--wikis-rest", file.string(), project_id};
    for (const auto& id : small_wikis) args.push_back(id);
    auto f = figures(args);
    if (f.size() == 5) {
      std::printf("memory of a fresh process (database and engine, no window, no model) at rest %.0f MB; after "
                  "searching the 100,000-chunk wiki %.0f MB; then one of 32,000 %.0f MB; another %.0f MB; a third "
                  "%.0f MB (the cache keeps at most two searched wikis, 320 MB, 5 minutes idle)\n",
                  f[0], f[1], f[2], f[3], f[4]);
    }
  }

  // Last, on a copy: the delete takes the wiki away.
  auto copy = home.path() / "deleted.db";
  std::filesystem::copy_file(file, copy);
  // On disk before the child starts: its first commit would otherwise wait for the whole copy.
  if (int fd = ::open(copy.c_str(), O_RDONLY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  auto d = figures({"--delete", copy.string(), project_id});
  std::printf("deleting this wiki once searched, as rag_delete_project: rag_status sent behind it answered in %.1f ms; "
              "another caller's read waited at most %.1f ms while its chunks went in steps, all gone %.0f ms after "
              "(before: 7100-10500 ms; goal < 100 ms)\n",
              d[0], d[1], d[2]);
  std::filesystem::remove(copy);

  auto rest = [&](const char* mode) {
    testing::Program child(self, {"--rest", file.string(), project_id, mode});
    std::string line = child.line(std::chrono::seconds(120));
    child.wait(std::chrono::seconds(30));
    return std::atof(line.c_str());
  };
  std::printf("memory at rest of a fresh process (database and engine, no window): %.0f MB with no preparation "
              "started, %.0f MB with it started and no wiki chosen, %.0f MB with this wiki chosen and readied, %.0f "
              "MB once no wiki is chosen again (before, whole program: %.0f MB at start, %.0f MB with one such wiki "
              "readied whether chosen or not)\n",
              rest("idle"), rest("none"), rest("chosen"), rest("released"), kBeforeLock.rss_start_mb,
              kBeforeLock.rss_prepared_mb);
}

void bench_embedding(const std::filesystem::path& dir, const kb::ModelManifest& manifest, const char* label) {
  auto model = kb::EmbeddingModel::load(dir, manifest);
  std::vector<std::string> inputs;
  std::string text =
      "passage: The Team plan costs 29 EUR per user and month and includes automations, reports and the mobile app. ";
  for (int i = 0; i < 256; ++i) inputs.push_back(text + text + std::to_string(i));
  model->embed({inputs[0]});
  auto t = Clock::now();
  auto vectors = model->embed(inputs);
  double ms = ms_since(t);
  std::printf("embedding (%s): %zu chunks in %.0f ms, %.1f chunks per second\n", label, vectors.size(), ms,
              1000.0 * static_cast<double>(vectors.size()) / ms);
}

kb::ModelManifest tiny_manifest() {
  kb::ModelManifest m;
  m.files = {{"", "model.onnx", "", 0}, {"", "tokenizer.json", "", 0}, {"", "sentencepiece.bpe.model", "", 0}};
  return m;
}

void bench_pdf_import(const std::filesystem::path& dir) {
  testing::TempHome home;
  kb::set_pdf_helper_program(PARLOVA_BINARY);
  std::vector<std::vector<std::string>> pages;
  for (int p = 0; p < 200; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 45; ++l) {
      lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) +
                      ": the support contract covers installation, warranty and invoices.");
    }
    pages.push_back(lines);
  }
  auto pdf = home.path() / "manual.pdf";
  testing::write_bytes(pdf, testing::make_pdf(pages));
  auto db = open_database_at(home.path() / "parlova.db");
  RagEngine engine;
  **engine.model.lock() = kb::EmbeddingModel::load(dir, tiny_manifest());

  auto t = Clock::now();
  std::string text = kb::read_document_text(pdf);
  double text_ms = ms_since(t);
  t = Clock::now();
  auto chunks = kb::chunk_text_for_rag(text);
  double chunk_ms = ms_since(t);
  t = Clock::now();
  auto vectors = embed_with_prefix(engine, "passage: ", chunks);
  double embed_ms = ms_since(t);
  t = Clock::now();
  db->with([&](sqlite3* c) {
    auto p = kb::create_rag_project(c, "Bench", std::nullopt, std::nullopt);
    auto d = kb::insert_rag_document(c, p.id, "manual.pdf", pdf.string(), std::nullopt, "hash");
    kb::replace_document_chunks(c, d, chunks, vectors);
  });
  double store_ms = ms_since(t);
  std::printf("pdf import (200 pages, %zu bytes of text, %zu chunks, tiny model): text %.0f ms, chunking %.1f ms, "
              "embedding %.0f ms, storing %.0f ms\n",
              text.size(), chunks.size(), text_ms, chunk_ms, embed_ms, store_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--first-search") return first_search_child(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--rest") return rest_child(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--cold-index") {
    // For profiling by hand: the vectors of a wiki read by a fresh process, no model.
    auto db = open_database_at(argv[2]);
    RagEngine engine;
    auto t = Clock::now();
    auto index = engine.search_cache.index_for(*db, argv[3]);
    std::printf("%zu rows in %.0f ms\n", index->size(), ms_since(t));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--choice") return choice_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--delete") return delete_child(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "--concurrent") {
    return concurrent_child(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (argc >= 4 && std::string(argv[1]) == "--wikis-rest") {
    return wikis_rest_child(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  bench_first_search();
  if (argc == 2 && std::string(argv[1]) == "--first-search-only") return 0;
  bench_search();
  bench_project_search();
  bench_embedding(PARLOVA_TINY_E5_DIR, tiny_manifest(), "generated tiny model");
  if (const char* real = std::getenv("PARLOVA_E5_DIR"); real && *real) {
    bench_embedding(real, kb::default_model_manifest(), "intfloat/multilingual-e5-small");
  } else {
    std::printf("embedding (intfloat/multilingual-e5-small): skipped; set PARLOVA_E5_DIR to a folder with its files\n");
  }
  bench_pdf_import(PARLOVA_TINY_E5_DIR);
  return 0;
}
