#pragma once
// The blocking work of a coach run — the project snapshot, query embeddings, chunk rankings,
// the reranking of selected wiki documents and the semantic supplement — each run as one
// task on the blocking pool, and the wait that gives up at the run's deadline or when the
// run is cancelled or superseded. A wait that gives up raises the run's cancel flag; the
// task stops at its next check and its result is dropped.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ai/coach/coach.h"
#include "ai/coach/complete.h"
#include "ai/coach/context.h"
#include "kb/search.h"
#include "kb/store.h"

namespace parlova {

class Db;
struct RagEngine;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a run reads of its project under one hold of the database lock. The indexed chunks
// come parsed from the knowledge base's search cache rather than as rows read anew.
struct CoachProjectSnapshot {
  kb::RagProject project;
  std::shared_ptr<const kb::ChunkIndex> chunks;  // may be null when not read
  std::vector<kb::RagLinkedFolder> linked_folders;
  std::string signature;
  std::vector<kb::RagDocument> documents;
};

struct SuggestionFragments {
  std::vector<kb::RagSearchHit> hits;
  std::string context;
  CoachProjectSnapshot snapshot;
  std::vector<float> query_vector;  // empty when the query could not be embedded
  // Why the project's documents could not be searched (the search model missing or failing);
  // the snapshot is read all the same, without chunks, so the companion wiki is still used.
  std::optional<std::string> search_error;
};

struct SemanticSupplement {
  std::vector<kb::RagSearchHit> hits;
  std::vector<WikiToolStep> steps;
};

template <class T>
using Fallible = std::variant<T, std::string>;

// `with_chunks` false leaves `chunks` null (the elaborated answer without a query vector).
Fallible<CoachProjectSnapshot> load_coach_project_snapshot(Db& db, RagEngine& engine, const CancelFlag& cancelled,
                                                           const std::string& project_id, bool with_chunks = true);
Fallible<SuggestionFragments> find_suggestion_fragments(const CancelFlag& cancelled, RagEngine& engine,
                                                        const std::string& query, Db& db,
                                                        const std::string& project_id);
// Rows of the first 4 distinct-by-position ids, each only while its document is indexed.
std::vector<kb::RagChunkRow> load_project_chunks(sqlite3* conn, const std::string& project_id,
                                                 const std::vector<std::string>& document_ids);
Fallible<std::vector<kb::RagSearchHit>> rerank_selected_documents(Db& db, const std::string& project_id,
                                                                  const std::vector<std::string>& document_ids,
                                                                  const std::vector<float>& query_vector,
                                                                  const std::string& query);
// Document id -> path relative to the wiki folder ("domains/...").
std::map<std::string, std::string> map_wiki_domain_documents(const std::vector<kb::RagDocument>& documents,
                                                             const std::string& project_id,
                                                             const std::filesystem::path& wiki_folder);
// Never fails; a query whose embedding fails only gets an empty step. Reads the rows of the
// candidate documents itself.
SemanticSupplement semantic_wiki_supplement(RagEngine& engine, Db& db, const std::vector<std::string>& queries,
                                            const std::vector<kb::RagDocument>& documents,
                                            const std::string& project_id, const std::filesystem::path& wiki_folder,
                                            std::set<std::string> seen);

// Runs `work` on the blocking pool and waits for the first of: its result (which wins over a
// deadline that has also passed), the wake signal ("cancelled"), the deadline ("timeout").
// "cancelled"/"timeout" from either side also raise `cancelled`.
template <class T, class Work>
Fallible<T> await_retrieval_task(const CoachSpawn& spawn, Work work, SteadyTime deadline, const WakeReceiver& wake,
                                 const CancelFlag& cancelled) {
  auto slot = std::make_shared<TaskSlot<Fallible<T>>>();
  coach_spawn(spawn, [slot, work = std::move(work)]() mutable {
    try {
      slot->set(work());
    } catch (const std::exception& e) {
      slot->set(Fallible<T>(std::in_place_index<1>, std::string("retrieval task failed: ") + e.what()));
    } catch (...) {
      slot->set(Fallible<T>(std::in_place_index<1>, std::string("retrieval task failed")));
    }
  });
  auto end = slot->wait(deadline, wake);
  if (end == TaskSlot<Fallible<T>>::End::Woken) {
    cancelled->store(true);
    return Fallible<T>(std::in_place_index<1>, "cancelled");
  }
  if (end == TaskSlot<Fallible<T>>::End::Deadline) {
    cancelled->store(true);
    return Fallible<T>(std::in_place_index<1>, "timeout");
  }
  auto result = slot->take();
  if (auto* err = std::get_if<1>(&result); err && (*err == "cancelled" || *err == "timeout")) cancelled->store(true);
  return result;
}

}  // namespace parlova
