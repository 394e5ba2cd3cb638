// Figures for the periodic linked-folder sync: a folder of 5,000 files of which none changed,
// passed over again and again as the background task does every three seconds. Prints the
// time of one pass and how long the database lock was held during it (the time other
// commands, searches and the coach may have to wait), then the same with one file changed.
// The goal for the unchanged pass is under 100 ms, its write (every document 'indexed' with a
// fresh time) included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "storage/database.h"
#include "kb/embedding.h"
#include "kb/linked_sync.h"
#include "rag.h"
#include "rag_folders.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 5000;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

kb::ModelManifest tiny_manifest() {
  kb::ModelManifest m;
  m.files = {{"", "model.onnx", "", 0}, {"", "tokenizer.json", "", 0}, {"", "sentencepiece.bpe.model", "", 0}};
  return m;
}

struct Figures {
  std::vector<double> pass_ms, lock_ms;
  void print(const char* label) {
    std::sort(pass_ms.begin(), pass_ms.end());
    std::sort(lock_ms.begin(), lock_ms.end());
    std::printf("%s: pass median %.1f ms (best %.1f, worst %.1f); database lock held median %.2f ms (worst %.2f)\n",
                label, pass_ms[pass_ms.size() / 2], pass_ms.front(), pass_ms.back(), lock_ms[lock_ms.size() / 2],
                lock_ms.back());
  }
};

}  // namespace

int main() {
  testing::TempHome home;
  auto root = std::filesystem::canonical(home.path()) / "wiki";
  for (int i = 0; i < kFiles; ++i) {
    auto dir = root / ("team-" + std::to_string(i % 50));
    testing::write_bytes(dir / ("note-" + std::to_string(i) + ".md"),
                         "# Note " + std::to_string(i) + "\nDecisions of meeting " + std::to_string(i) +
                             ": the support contract covers installation, warranty and invoices.\n");
  }
  auto db = open_database_at(home.path() / "parlova.db");
  RagEngine engine;
  **engine.model.lock() = kb::EmbeddingModel::load(PARLOVA_TINY_E5_DIR, tiny_manifest());
  RagFolderService service;
  std::string project = db->with([](sqlite3* c) { return kb::create_rag_project(c, "Bench", std::nullopt, std::nullopt).id; });

  auto t = Clock::now();
  auto folder = with_folder_sync(service, [&] { return kb::link_linked_folder(*db, engine, project, root.string()); });
  std::printf("first sync of %d files (tiny model): %.0f ms, %lld documents, status %s\n", kFiles, ms(Clock::now() - t),
              static_cast<long long>(folder.document_count), folder.status.c_str());

  Figures unchanged;
  for (int run = 0; run < 15; ++run) {
    kb::FolderSyncStats stats;
    t = Clock::now();
    auto outcome = with_folder_sync(service, [&] {
      kb::FolderSyncOptions options;
      options.stats = &stats;
      return kb::sync_linked_folder(*db, engine, folder.id, options);
    });
    unchanged.pass_ms.push_back(ms(Clock::now() - t));
    unchanged.lock_ms.push_back(ms(stats.db_lock_held));
    if (outcome.changed || stats.files_read != 0) std::printf("unexpected: an unchanged pass read or changed files\n");
  }
  unchanged.print("5,000 unchanged files");

  Figures one_changed;
  for (int run = 0; run < 15; ++run) {
    testing::write_bytes(root / "team-7" / "note-7.md", "# Note 7\nEdited " + std::to_string(run) + " times.\n");
    kb::FolderSyncStats stats;
    t = Clock::now();
    with_folder_sync(service, [&] {
      kb::FolderSyncOptions options;
      options.stats = &stats;
      return kb::sync_linked_folder(*db, engine, folder.id, options);
    });
    one_changed.pass_ms.push_back(ms(Clock::now() - t));
    one_changed.lock_ms.push_back(ms(stats.db_lock_held));
  }
  one_changed.print("5,000 files, one changed");

  // The whole pass as the background task runs it.
  std::vector<double> passes;
  for (int run = 0; run < 15; ++run) {
    t = Clock::now();
    sync_all_linked_folders(*db, engine, service);
    passes.push_back(ms(Clock::now() - t));
  }
  std::sort(passes.begin(), passes.end());
  std::printf("periodic pass over the folder: median %.1f ms\n", passes[passes.size() / 2]);
  return 0;
}
