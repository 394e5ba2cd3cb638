// Figures for the knowledge base: ranking 100,000 chunks of 384 values, the first search of
// a stored 100,000-chunk project when nothing is parsed yet and after one document changes,
// embedding throughput on the generated tiny model (and on the real one when PARLOVA_E5_DIR
// names a folder with its files), and a 200-page PDF import split into its steps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "storage/database.h"
#include "kb/embedding.h"
#include "kb/pdf_text.h"
#include "kb/search.h"
#include "kb/text.h"
#include "rag.h"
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

int main() {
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
