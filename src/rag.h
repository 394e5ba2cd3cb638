#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kb/embedding.h"
#include "kb/search.h"
#include "kb/store.h"
#include "storage/knowledge_schema.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/time_text.h"

namespace parlova::kb {
class ChunkStage;
}
namespace parlova {
class Db;
}

namespace parlova {

// The knowledge base's engine; its embedding model is loaded on first use and kept.
struct RagEngine {
  RagEngine();
  ~RagEngine();  // stops a preparation under way
  RagEngine(const RagEngine&) = delete;
  RagEngine& operator=(const RagEngine&) = delete;

  Guarded<std::shared_ptr<kb::EmbeddingModel>> model;
  // The model folder whose files were checked by digest after the model failed to load; read
  // and written with the model's lock held. A model that fails for another reason does not
  // have its files hashed again on every query.
  std::string model_files_checked;
  // Passages are embedded one batch per hold of the model's lock, and a batch waits while a
  // query is waiting, so a search is never stuck behind a whole document.
  std::mutex turn_mutex;
  std::condition_variable turn;
  int queries_waiting = 0;
  // Called after each batch of passages, with the model's lock released: how many of how
  // many texts are done. Tests act in the middle of a long embedding through it.
  std::function<void(std::size_t done, std::size_t total)> on_passage_batch;
  // Parsed vectors of searched projects: the chosen project's, and within limits those
  // searched last, stay between searches.
  kb::ProjectSearchCache search_cache;

  // Frees what the search cache let go on the engine's own housekeeping thread and then hands
  // the memory back to the system, so that the caller (a synchronous command) never waits for
  // it. The same thread lets go of the projects searched last once idle or when memory is
  // short, and removes the chunks of deleted projects a few at a time.
  void release_later(kb::ProjectSearchCache::Garbage garbage);
  // Removes the chunks deleted projects left, on the housekeeping thread, in steps.
  void sweep_later(std::shared_ptr<Db> db);
  // Lets go of a deleted project's search at once, off the caller's thread.
  void forget_project(const std::string& project_id);
  // Waits until nothing is left to free or to sweep.
  void wait_housekeeping();
  // Called after each step of the sweep, with the database lock released; tests act between
  // steps through it.
  std::function<void()> on_sweep_step;

  // Where the model's files come from. PARLOVA_RAG_MODEL_HUB overrides the hub's address;
  // tests point both at a loopback hub and files of their own.
  void configure(std::string hub_base, kb::ModelManifest manifest);
  std::pair<std::string, kb::ModelManifest> source();

  // The model's first download, for the screens: {"state": "absent" | "downloading" |
  // "ready" | "failed", "downloaded", "total" (bytes), "error" (when failed)}. Read without
  // waiting for an embedding that holds the model.
  Json model_download_status();
  // Called with the same record as the download goes (set once at start to send the event
  // "rag:model-progress").
  std::function<void(const Json&)> on_model_progress;
  // Used by the loader.
  void note_model_download(const std::string& state, std::uint64_t downloaded, std::uint64_t total,
                           const std::string& error = {});

  // From now on readies the search of the project chosen with `choose_project`, on a thread
  // of its own, whenever the choice changes: loads the model (only from files already in
  // its folder: nothing is downloaded, and a model that does not load is left for the first
  // query to report) and, at low priority and without the database lock, reads and parses
  // the project's vectors, which are kept until another project (or none) is chosen. With no
  // project chosen nothing is loaded. Does nothing after `stop_preparation`.
  void start_preparation(std::shared_ptr<Db> db);
  // The project the coach will search next: the wiki chosen for its next conversation while
  // the coach is on, none otherwise. What was kept for the project chosen before is let go
  // at once, and a preparation under way for it stops.
  void choose_project(const std::optional<std::string>& project_id);
  // Asks a preparation under way to stop and waits for it: vectors stop within one read; a
  // model load under way ends first. No preparation runs afterwards.
  void stop_preparation();
  // Waits until the chosen project is ready, or its preparation has stopped (at once when
  // the preparation was never started, or nothing is chosen).
  void wait_preparation();

 private:
  void run_preparations();
  void prepare(const std::shared_ptr<Db>& db, const std::string& project_id);
  void run_housekeeping();
  // With house_mutex_ held: starts the housekeeping thread unless it runs.
  void start_housekeeping();

  std::mutex house_mutex_;
  std::condition_variable house_changed_;
  std::thread house_;
  bool house_stopped_ = false, house_busy_ = false;
  std::vector<kb::ProjectSearchCache::Garbage> garbage_;
  std::shared_ptr<Db> sweep_db_;

  std::mutex choice_mutex_;  // one choice at a time
  std::mutex preparation_mutex_;
  std::condition_variable preparation_changed_;
  std::thread preparation_;
  std::shared_ptr<Db> preparation_db_;
  bool preparation_started_ = false, preparation_stopped_ = false, preparing_ = false;
  std::optional<std::string> chosen_;
  std::uint64_t choice_ = 0, prepared_choice_ = 0;  // the latest choice, and the one prepared
  // Set when the choice changes and at stop: the preparation under way ends within one read.
  std::atomic<bool> preparation_cancel_{false};

  std::mutex download_mutex_;
  std::string download_state_;  // empty until something happened in this process
  std::uint64_t downloaded_ = 0, download_total_ = 0, last_sent_ = 0;
  std::string download_error_;

  std::mutex source_mutex_;
  std::string hub_base_;
  kb::ModelManifest manifest_;
};

// "could not load the local RAG model (intfloat/multilingual-e5-small): " and the cause.
std::string model_load_error(const std::string& cause);
// $HOME/Parlova/ModelCache/<the model's own folder>.
std::filesystem::path model_cache_dir(const kb::ModelManifest& manifest);

// Embeddings through the one model, one caller at a time. Each throws CommandError.
std::vector<std::vector<float>> embed_with_prefix(RagEngine& engine, const std::string& prefix,
                                                  const std::vector<std::string>& texts);
std::pair<std::vector<std::string>, std::vector<std::vector<float>>> embed_passages(RagEngine& engine,
                                                                                    std::string_view text);
std::vector<float> embed_query(RagEngine& engine, const std::string& query);
// Embeds the texts one batch at a time, handing each batch's vectors (for the texts from
// `first` on) to `sink` before the next batch is embedded, so memory holds one batch.
void embed_in_batches(RagEngine& engine, const std::string& prefix, const std::vector<std::string>& texts,
                      const std::function<void(std::size_t first, std::vector<std::vector<float>>& vectors)>& sink);

// The chunks embedded as passages batch by batch into the stage; memory holds one batch.
void embed_passages_into(RagEngine& engine, kb::ChunkStage& stage, const std::vector<std::string>& chunks);

// Whether prompts are written in Spanish: the process-wide prompt language of the moment.
bool rag_prompt_language_spanish();

}  // namespace parlova
