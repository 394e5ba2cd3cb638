#include "rag.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ai/providers/prompt_language.h"
#include "storage/database.h"
#include "errors.h"
#include "kb/chunk_stage.h"
#include "kb/import.h"
#include "kb/text.h"
#include "platform/paths.h"

namespace parlova {

RagEngine::RagEngine() : hub_base_(kb::kDefaultHubBase), manifest_(kb::default_model_manifest()) {
  if (const char* base = std::getenv("PARLOVA_RAG_MODEL_HUB"); base && *base) hub_base_ = base;
}

void RagEngine::configure(std::string hub_base, kb::ModelManifest manifest) {
  std::lock_guard g(source_mutex_);
  hub_base_ = std::move(hub_base);
  manifest_ = std::move(manifest);
}

std::pair<std::string, kb::ModelManifest> RagEngine::source() {
  std::lock_guard g(source_mutex_);
  return {hub_base_, manifest_};
}

Json RagEngine::model_download_status() {
  std::string state;
  Json out = Json::object();
  {
    std::lock_guard g(download_mutex_);
    state = download_state_;
    out["downloaded"] = downloaded_;
    out["total"] = download_total_;
    if (state == "failed") out["error"] = download_error_;
  }
  if (state.empty()) {
    // Nothing ran yet in this process: the cache on disk says (a cheap look, no digests).
    auto [hub, manifest] = source();
    state = "ready";
    try {
      auto dir = model_cache_dir(manifest);
      for (const auto& f : manifest.files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / f.local_name, ec)) state = "absent";
      }
    } catch (const std::exception&) {
      state = "absent";
    }
  }
  out["state"] = state;
  return out;
}

void RagEngine::note_model_download(const std::string& state, std::uint64_t downloaded, std::uint64_t total,
                                    const std::string& error) {
  Json record;
  {
    std::lock_guard g(download_mutex_);
    // Progress is told once a megabyte or so, and always at a change of state.
    const bool same_state = state == download_state_;
    if (same_state && state == "downloading" && downloaded < last_sent_ + 1'000'000 && downloaded != total) {
      downloaded_ = downloaded;
      download_total_ = total;
      return;
    }
    download_state_ = state;
    downloaded_ = downloaded;
    download_total_ = total;
    download_error_ = error;
    last_sent_ = downloaded;
    record = Json{{"state", state}, {"downloaded", downloaded}, {"total", total}};
    if (state == "failed") record["error"] = error;
  }
  if (on_model_progress) on_model_progress(record);
}

RagEngine::~RagEngine() {
  stop_preparation();
  std::thread ended;
  {
    std::lock_guard g(house_mutex_);
    house_stopped_ = true;
    house_changed_.notify_all();
    ended = std::move(house_);
  }
  if (ended.joinable()) ended.join();
}

namespace {

// How often the housekeeping thread looks for idle projects and for a shortage of memory.
constexpr auto kHousekeepingPeriod = std::chrono::seconds(20);
// A step of the sweep of deleted chunks aims at this long under the lock, never much more.
constexpr auto kSweepStepAim = std::chrono::milliseconds(30);
// The pause between two steps, in which everyone waiting for the lock gets it.
constexpr auto kSweepPause = std::chrono::milliseconds(8);

}  // namespace

void RagEngine::start_housekeeping() {
  if (house_.joinable() || house_stopped_) return;
  try {
    house_ = std::thread([this] { run_housekeeping(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[rag] no housekeeping thread: %s\n", e.what());
  }
}

void RagEngine::release_later(kb::ProjectSearchCache::Garbage garbage) {
  if (garbage.empty()) return;
  std::unique_lock g(house_mutex_);
  start_housekeeping();
  if (!house_.joinable()) {
    g.unlock();
    garbage.clear();
    malloc_trim(0);
    return;
  }
  garbage_.push_back(std::move(garbage));
  house_changed_.notify_all();
}

void RagEngine::sweep_later(std::shared_ptr<Db> db) {
  if (!db) return;
  std::unique_lock g(house_mutex_);
  start_housekeeping();
  if (!house_.joinable()) {
    g.unlock();
    kb::delete_orphan_chunks_in_steps(*db);
    return;
  }
  sweep_db_ = std::move(db);
  house_changed_.notify_all();
}

void RagEngine::forget_project(const std::string& project_id) { release_later(search_cache.forget(project_id)); }

void RagEngine::wait_housekeeping() {
  std::unique_lock g(house_mutex_);
  house_changed_.wait(g, [&] { return !house_.joinable() || (garbage_.empty() && !sweep_db_ && !house_busy_); });
}

void RagEngine::run_housekeeping() {
  std::unique_lock g(house_mutex_);
  auto next_look = std::chrono::steady_clock::now() + kHousekeepingPeriod;
  std::size_t step_rows = 256;
  while (!house_stopped_) {
    house_changed_.wait_until(g, next_look, [&] { return house_stopped_ || !garbage_.empty() || sweep_db_; });
    if (house_stopped_) break;
    house_busy_ = true;
    auto garbage = std::move(garbage_);
    garbage_.clear();
    auto db = sweep_db_;
    const bool look = std::chrono::steady_clock::now() >= next_look;
    g.unlock();
    if (look) {
      next_look = std::chrono::steady_clock::now() + kHousekeepingPeriod;
      auto idle = search_cache.let_go_recent();
      if (!idle.empty()) garbage.push_back(std::move(idle));
    }
    if (!garbage.empty()) {
      garbage.clear();
      malloc_trim(0);
    }
    bool swept_all = true;
    if (db) {
      // One step, sized so that its deletion takes about kSweepStepAim; its commit, which
      // waits for the disk whatever the size, is not counted.
      try {
        std::chrono::steady_clock::duration took{};
        std::size_t removed = db->with([&](sqlite3* c) {
          Transaction tx(c);
          auto t = std::chrono::steady_clock::now();
          std::size_t n = kb::delete_orphan_chunks(c, step_rows);
          took = std::chrono::steady_clock::now() - t;
          tx.commit();
          return n;
        });
        if (took < kSweepStepAim / 2 && step_rows < 8192) step_rows *= 2;
        if (took > kSweepStepAim && step_rows > 64) step_rows /= 2;
        swept_all = removed == 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[rag] removing a deleted project's chunks failed: %s\n", e.what());
      }
      if (on_sweep_step) on_sweep_step();
    }
    g.lock();
    if (db && swept_all && sweep_db_ == db) sweep_db_ = nullptr;
    house_busy_ = false;
    house_changed_.notify_all();
    if (sweep_db_ && !house_stopped_) house_changed_.wait_for(g, kSweepPause, [&] { return house_stopped_; });
  }
  house_busy_ = false;
  house_changed_.notify_all();
}

namespace {

// The niceness of the threads that read vectors ahead: they give way to everything else.
constexpr int kPreparationNiceness = 10;

// Loads the model from the files already in its folder and runs it once (its first run
// sets up its buffers), unless it is loaded already. Never downloads: without every file, nothing happens. A model that
// does not load is left for the first query, which reports it (and mends damaged files).
void load_model_ahead(RagEngine& engine) {
  auto [hub, manifest] = engine.source();
  std::filesystem::path dir;
  try {
    dir = model_cache_dir(manifest);
  } catch (const CommandError&) {
    return;
  }
  for (const auto& f : manifest.files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / f.local_name, ec)) return;
  }
  auto lock = engine.model.lock();
  if (!lock || **lock) return;
  try {
    **lock = kb::EmbeddingModel::load(dir, manifest);
    (**lock)->embed({"query: "});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[rag] the search model was not loaded ahead: %s\n", e.what());
  }
}

}  // namespace

void RagEngine::start_preparation(std::shared_ptr<Db> db) {
  if (!db) return;
  std::lock_guard g(preparation_mutex_);
  if (preparation_started_ || preparation_stopped_) return;
  // Chunks of a project whose deletion a quit cut short.
  sweep_later(db);
  preparation_db_ = std::move(db);
  try {
    preparation_ = std::thread([this] { run_preparations(); });
    preparation_started_ = true;
  } catch (const std::system_error& e) {
    // Without a thread every search reads for itself.
    std::fprintf(stderr, "[rag] the search will not be prepared ahead: %s\n", e.what());
  }
}

void RagEngine::choose_project(const std::optional<std::string>& project_id) {
  std::lock_guard one(choice_mutex_);
  {
    std::lock_guard g(preparation_mutex_);
    if (chosen_ == project_id) return;
    // The preparation under way drops what it reads from now on.
    preparation_cancel_ = true;
  }
  // What the project chosen before held is freed, and goes back to the system, elsewhere.
  release_later(search_cache.keep_only(project_id));
  {
    std::lock_guard g(preparation_mutex_);
    chosen_ = project_id;
    ++choice_;
    preparation_changed_.notify_all();
  }
}

void RagEngine::stop_preparation() {
  std::thread ended;
  {
    std::lock_guard g(preparation_mutex_);
    preparation_stopped_ = true;
    preparation_cancel_ = true;
    preparation_changed_.notify_all();
    ended = std::move(preparation_);
  }
  if (ended.joinable()) ended.join();
}

void RagEngine::wait_preparation() {
  std::unique_lock g(preparation_mutex_);
  preparation_changed_.wait(g, [&] {
    return !preparation_started_ || preparation_stopped_ || (!preparing_ && prepared_choice_ == choice_);
  });
}

void RagEngine::run_preparations() {
  std::unique_lock g(preparation_mutex_);
  while (true) {
    preparation_changed_.wait(g, [&] { return preparation_stopped_ || prepared_choice_ != choice_; });
    if (preparation_stopped_) break;
    std::uint64_t choice = choice_;
    auto project = chosen_;
    preparation_cancel_ = false;
    preparing_ = true;
    g.unlock();
    if (project) prepare(preparation_db_, *project);
    g.lock();
    preparing_ = false;
    prepared_choice_ = choice;
    preparation_changed_.notify_all();
  }
  preparing_ = false;
  preparation_changed_.notify_all();
}

void RagEngine::prepare(const std::shared_ptr<Db>& db, const std::string& project_id) {
  const auto file = db->path();
  // An in-memory database has nothing another connection could read.
  const bool vectors_ahead = !file.empty() && file != ":memory:";
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t readers = std::clamp<std::size_t>(cores / 2, 1, 4);
  auto read_vectors = [&] { search_cache.prepare(file, project_id, preparation_cancel_, readers); };
  std::thread vectors;
  if (vectors_ahead) {
    try {
      vectors = std::thread([&] {
        // This thread and the readers it starts; the model's own threads, made by the load
        // below on the starting thread, keep the ordinary priority that queries need.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPreparationNiceness);
        read_vectors();
      });
    } catch (const std::system_error& e) {
      // No thread to spare: the vectors are read on this one, after the model.
      std::fprintf(stderr, "[rag] the vectors were not read ahead: %s\n", e.what());
    }
  }
  if (!preparation_cancel_) load_model_ahead(*this);
  if (vectors.joinable()) {
    vectors.join();
  } else if (vectors_ahead && !preparation_cancel_) {
    read_vectors();
  }
  if (preparation_cancel_) return;
  // The index from what was read: only the list of documents is read under the lock, and
  // what changed meanwhile. It is kept while the project stays chosen.
  try {
    search_cache.index_for(*db, project_id, false);
  } catch (const CommandError&) {
    // A document that does not read: its search says so.
  }
}

bool rag_prompt_language_spanish() { return ai::prompt_language() == ai::PromptLanguage::Spanish; }

std::string model_load_error(const std::string& cause) {
  return std::string("could not load the local RAG model (") + kb::kEmbeddingModelId + "): " + cause;
}

std::filesystem::path model_cache_dir(const kb::ModelManifest& manifest) {
  auto home = platform::parlova_home();
  if (!home) fail("Cannot find home dir");
  std::string repo = manifest.repo;
  for (auto& c : repo) {
    if (c == '/') c = '-';
  }
  return *home / "ModelCache" / "parlova-onnx" / (repo + "-" + manifest.revision);
}

namespace {

// One set of inputs through the model under its lock, loading the model first when needed.
// A query is let in ahead of passage batches that have not started yet.
std::vector<std::vector<float>> run_model(RagEngine& engine, const std::vector<std::string>& inputs, bool query) {
  {
    std::unique_lock turn(engine.turn_mutex);
    if (query) {
      ++engine.queries_waiting;
    } else {
      engine.turn.wait(turn, [&] { return engine.queries_waiting == 0; });
    }
  }
  struct Leave {
    RagEngine& engine;
    bool query;
    ~Leave() {
      if (!query) return;
      {
        std::lock_guard turn(engine.turn_mutex);
        --engine.queries_waiting;
      }
      engine.turn.notify_all();
    }
  } leave{engine, query};

  auto lock = engine.model.lock();
  if (!lock) fail("rag embedding model poisoned");
  // Ordinary failures leave the lock usable: they are carried out of its scope by hand.
  std::exception_ptr error;
  std::vector<std::vector<float>> vectors;
  try {
    if (!**lock) {
      auto [hub, manifest] = engine.source();
      auto dir = model_cache_dir(manifest);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) fail(ec.message());
      bool fetched = false;
      auto progress = [&](const kb::DownloadProgress& p) {
        fetched = true;
        engine.note_model_download("downloading", p.downloaded, p.total);
      };
      try {
        kb::ensure_model_files(dir, manifest, hub, progress);
        try {
          **lock = kb::EmbeddingModel::load(dir, manifest);
        } catch (const std::exception&) {
          // A cached file damaged since it was fetched: the digests find it, it is fetched
          // again and the model loads from the sound copies.
          if (engine.model_files_checked == dir.string()) throw;
          engine.model_files_checked = dir.string();
          if (!kb::repair_model_files(dir, manifest, hub, progress)) throw;
          **lock = kb::EmbeddingModel::load(dir, manifest);
        }
        if (fetched) engine.note_model_download("ready", 0, 0);
      } catch (const std::exception& e) {
        engine.note_model_download("failed", 0, 0, e.what());
        fail(model_load_error(e.what()));
      }
    }
    try {
      vectors = (**lock)->embed(inputs);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  } catch (const CommandError&) {
    error = std::current_exception();
  }
  if (error) {
    lock.reset();
    std::rethrow_exception(error);
  }
  return vectors;
}

}  // namespace

void embed_in_batches(RagEngine& engine, const std::string& prefix, const std::vector<std::string>& texts,
                      const std::function<void(std::size_t first, std::vector<std::vector<float>>& vectors)>& sink) {
  std::vector<std::string> inputs;
  for (std::size_t at = 0; at < texts.size(); at += kb::kEmbeddingBatch) {
    std::size_t n = std::min(kb::kEmbeddingBatch, texts.size() - at);
    inputs.clear();
    for (std::size_t i = at; i < at + n; ++i) inputs.push_back(prefix + texts[i]);
    auto vectors = run_model(engine, inputs, false);
    if (vectors.size() != n) fail("embedding count did not match chunk count");
    sink(at, vectors);
    if (engine.on_passage_batch) engine.on_passage_batch(at + n, texts.size());
  }
}

std::vector<std::vector<float>> embed_with_prefix(RagEngine& engine, const std::string& prefix,
                                                  const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  if (texts.empty()) return out;
  out.reserve(texts.size());
  embed_in_batches(engine, prefix, texts, [&](std::size_t, std::vector<std::vector<float>>& vectors) {
    for (auto& v : vectors) out.push_back(std::move(v));
  });
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> embed_passages(RagEngine& engine,
                                                                                    std::string_view text) {
  auto chunks = kb::chunk_text_for_rag(text);
  auto vectors = embed_with_prefix(engine, "passage: ", chunks);
  return {std::move(chunks), std::move(vectors)};
}

void embed_passages_into(RagEngine& engine, kb::ChunkStage& stage, const std::vector<std::string>& chunks) {
  embed_in_batches(engine, "passage: ", chunks, [&](std::size_t first, std::vector<std::vector<float>>& vectors) {
    stage.append(chunks, first, vectors);
  });
}

std::vector<float> embed_query(RagEngine& engine, const std::string& query) {
  auto vectors = run_model(engine, {"query: " + query}, true);
  if (vectors.empty()) fail("embedding model returned no query vector");
  return std::move(vectors.front());
}

}  // namespace parlova
