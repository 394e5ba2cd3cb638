/*
 * Offers the knowledge base as commands: projects, documents, linked folders, imports and searches
 * over the shared Db and RagEngine. Plain reads and edits run inside Db::with and answer with
 * JSON, while imports, indexing and searches also use the engine. A search embeds the query while
 * the project's chunk index is fetched on another thread, then ranks the chunks. Deleting a
 * project removes its rows first, then its cached search, and leaves the chunks to a later sweep.
 * The bulk imports watch a stop flag owned by the folder service.
 */
#include <future>
#include <set>
#include <system_error>

#include "commands/command.h"
#include "storage/database.h"
#include "kb/import.h"
#include "kb/linked_counts.h"
#include "kb/linked_errors.h"
#include "kb/search.h"
#include "kb/store.h"
#include "rag.h"
#include "rag_folders.h"

namespace parlova {

struct CreateProjectInput {
  std::string name;
  std::optional<std::string> color, prompt;
};
// Only the id is required. A field that was not given stays nullopt and reaches
// kb::update_rag_project that way.
struct UpdateProjectInput {
  std::string id;
  std::optional<std::string> name, color, prompt;
};

template <>
struct JsonReader<CreateProjectInput> {
  static CreateProjectInput read(const Json& v) {
    RecordReader r(v, "CreateProjectInput", 3);
    // The result is filled by position, so these reads must follow the declaration order of the
    // struct. color and prompt have the same type, and swapping them on one side only would still
    // compile and exchange their values.
    return {r.required<std::string>(0, "name"), r.optional<std::string>(1, "color"), r.optional<std::string>(2, "prompt")};
  }
};
template <>
struct JsonReader<UpdateProjectInput> {
  static UpdateProjectInput read(const Json& v) {
    RecordReader r(v, "UpdateProjectInput", 4);
    // The same rule holds here for name, color and prompt: the array positions, this list and the
    // struct's declarations share one order.
    return {r.required<std::string>(0, "id"), r.optional<std::string>(1, "name"), r.optional<std::string>(2, "color"),
            r.optional<std::string>(3, "prompt")};
  }
};

// A name or prompt given twice would leave the one stored to the order of the keys.
template <>
inline constexpr bool kRefusesRepeatedFields<CreateProjectInput> = true;
template <>
inline constexpr bool kRefusesRepeatedFields<UpdateProjectInput> = true;

namespace {

template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(kb::to_json(i));
  return out;
}

// Strips ASCII whitespace from both ends. For "  hola \n" b is 2 and e is 5, so four characters
// from position 2 are kept. Text of whitespace alone gives "", which the search commands test for.
std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// The project's vectors are read while the query is embedded (the first query also loads the
// model), so a first search waits for the longer of the two, not for both. A failure of the
// embedding is the answer before one of the reading.
std::vector<kb::RagSearchHit> search(Db& db, RagEngine& engine, const std::string& project_id,
                                     const std::string& query, std::size_t limit) {
  // Declared outside the try, so it stays invalid if no thread could be started; the checks of
  // valid() below rely on that.
  std::future<std::shared_ptr<const kb::ChunkIndex>> reading;
  try {
    // launch::async asks for a real thread and throws system_error when none can be had. The task
    // refers to this function's parameters, so it has to finish before the function is left. An
    // exception from index_for is kept in the future until get().
    reading = std::async(std::launch::async, [&] { return engine.search_cache.index_for(db, project_id); });
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
  }
  std::vector<float> vector;
  try {
    vector = embed_query(engine, query);
  } catch (...) {
    // wait() ends the task without raising its failure, so the error rethrown next is the one from
    // the embedding.
    if (reading.valid()) reading.wait();
    throw;
  }
  // Either takes the index read meanwhile, raising any error of the reading, or reads it now on
  // this thread.
  auto index = reading.valid() ? reading.get() : engine.search_cache.index_for(db, project_id);
  // The shared pointer keeps the index alive during the ranking, even if the cache lets go of it
  // in the meantime.
  return index->rank(vector, query, limit);
}

Json rag_list_projects(Invocation& inv) {
  Json out = Json::array();
  inv.state<Db>().with([&](sqlite3* c) {
    for (const auto& p : kb::list_rag_projects(c)) {
      Json j = kb::to_json(p);
      // Files of its folders that are no document yet count among the wiki's, not indexed.
      std::int64_t waiting = 0;
      // Adds up the waiting files of the project's linked folders: two folders with 3 and 0
      // waiting give 3, and a project without folders gives 0.
      for (const auto& [id, counts] : kb::linked_folder_counts(c, p.id)) waiting += counts.waiting;
      j["waitingFileCount"] = waiting;
      out.push_back(std::move(j));
    }
  });
  return out;
}

Json rag_create_project(Invocation& inv) {
  auto input = inv.arg<CreateProjectInput>("input");
  return kb::to_json(
      inv.state<Db>().with([&](sqlite3* c) { return kb::create_rag_project(c, input.name, input.color, input.prompt); }));
}

Json rag_update_project(Invocation& inv) {
  auto input = inv.arg<UpdateProjectInput>("input");
  return kb::to_json(inv.state<Db>().with(
      [&](sqlite3* c) { return kb::update_rag_project(c, input.id, input.name, input.color, input.prompt); }));
}

Json rag_delete_project(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto& db = inv.state<Db>();
  // The rows go before the cached search. Forgetting it first would let a search on another thread
  // load the project again before it is deleted.
  kb::delete_project_with_copies(db, id);
  // Its parsed search is freed, and its chunks removed in short steps, off this lane.
  if (auto engine = inv.app().states().find<RagEngine>()) {
    engine->forget_project(id);
    engine->sweep_later(inv.app().states().find<Db>());
  } else {
    kb::delete_orphan_chunks_in_steps(db);
  }
  return nullptr;
}

// Without projectId the counts are requested with no project given. The embedding model's id is a
// constant and does not depend on the project.
Json rag_status(Invocation& inv) {
  auto project = inv.opt<std::string>("projectId");
  auto counts = inv.state<Db>().with([&](sqlite3* c) { return kb::rag_status_counts(c, project); });
  Json j = Json::object();
  j["projectCount"] = counts.projects;
  j["documentCount"] = counts.documents;
  j["indexedDocumentCount"] = counts.indexed_documents;
  j["chunkCount"] = counts.chunks;
  j["embeddingModel"] = kb::kEmbeddingModelId;
  return j;
}

Json rag_list_documents(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  // Collects the ids of the demo documents in the same Db::with call that lists the project's
  // documents, so that each can be marked in the loop below.
  std::set<std::string> demo;
  auto docs = inv.state<Db>().with([&](sqlite3* c) {
    Stmt s(c, "SELECT id FROM rag_documents WHERE project_id = ?1 AND origin = 'demo'");
    s.bind(1, project);
    while (s.step()) demo.insert(s.text(0));
    return kb::list_rag_documents(c, project);
  });
  Json out = Json::array();
  for (const auto& d : docs) {
    Json j = kb::to_json(d);
    // The samples the demo wiki came with have no file to follow, and were not sent by anyone.
    j["origin"] = demo.count(d.id) ? Json("demo") : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Json rag_list_folders(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  Json out = Json::array();
  inv.state<Db>().with([&](sqlite3* c) {
    auto counts = kb::linked_folder_counts(c, project);
    for (const auto& f : kb::list_project_linked_folders(c, project)) {
      Json j = kb::linked_folder_json(f);
      // The subscript creates a value-initialised entry for a folder that has no counts, so the
      // lookup cannot fail.
      j["totalCount"] = counts[f.id].total;
      out.push_back(std::move(j));
    }
  });
  return out;
}

Json rag_import_document(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto source = inv.arg<std::string>("sourcePath");
  // A single import is not given the exit's stop flag, unlike the bulk imports below.
  return kb::to_json(kb::import_source_file(inv.state<Db>(), inv.state<RagEngine>(), project, source));
}

// The exit's stop flag of the knowledge base's background work; long imports follow it too.
const std::atomic<bool>* exit_flag(Invocation& inv) { return &inv.state<RagFolderService>().stop; }

Json rag_import_documents(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto sources = inv.arg<std::vector<std::string>>("sourcePaths");
  Json out = Json::array();
  // The flag is passed as a pointer into the service, so a stop set during the import can be seen
  // while it runs. The results keep the order in which import_documents returns them.
  for (auto& r : kb::import_documents(inv.state<Db>(), inv.state<RagEngine>(), project, sources, exit_flag(inv))) {
    out.push_back(kb::to_json(r));
  }
  return out;
}

Json rag_import_directory(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto dir = inv.arg<std::string>("directoryPath");
  return kb::import_directory(inv.state<Db>(), inv.state<RagEngine>(), project, dir, exit_flag(inv));
}

Json rag_reindex_document(Invocation& inv) {
  auto id = inv.arg<std::string>("documentId");
  auto& db = inv.state<Db>();
  // The document is fetched in a Db::with call of its own, which is over before indexing starts,
  // because index_document takes the Db itself. It works from the copy read here.
  auto doc = db.with([&](sqlite3* c) { return kb::get_rag_document(c, id); });
  return kb::to_json(kb::index_document(db, inv.state<RagEngine>(), doc));
}

Json rag_refresh_imported(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  return kb::to_json(kb::refresh_imported(inv.state<Db>(), inv.state<RagEngine>(), project));
}

Json rag_search(Invocation& inv) {
  auto project = inv.arg<std::string>("projectId");
  auto query = trimmed(inv.arg<std::string>("query"));
  auto limit = inv.opt<std::uint64_t>("limit");
  // A blank query is answered with an empty list before the engine is looked up, so it does not
  // cause the embedding model to be loaded.
  if (query.empty()) return Json::array();
  return list_json(search(inv.state<Db>(), inv.state<RagEngine>(), project, query, limit.value_or(5)));
}

Json rag_test_query(Invocation& inv) {
  auto project_id = inv.arg<std::string>("projectId");
  auto query = trimmed(inv.arg<std::string>("query"));
  auto& db = inv.state<Db>();
  // The project is read even for a blank query, since its prompt goes into the context.
  auto project = db.with([&](sqlite3* c) { return kb::get_rag_project(c, project_id); });
  std::vector<kb::RagSearchHit> hits;
  // A blank query leaves hits empty, and the context is still built, from the prompt alone. The
  // limit is the same 5 that rag_search uses by default.
  if (!query.empty()) hits = search(db, inv.state<RagEngine>(), project_id, query, 5);
  Json j = Json::object();
  // The context is built from the same hits that are returned beside it, so the page can show
  // which passages it came from.
  j["context"] = kb::build_project_rag_context(hits, project.prompt, rag_prompt_language_spanish());
  j["hits"] = list_json(hits);
  return j;
}

Json rag_create_demo_project(Invocation& inv) {
  auto locale = inv.arg<std::string>("locale");
  return kb::to_json(kb::create_demo_project(inv.state<Db>(), inv.state<RagEngine>(), locale));
}

// The wiki the coach will search next (null: none, or the coach is off): only its search is
// readied ahead and kept.
Json rag_choose_coach_project(Invocation& inv) {
  inv.state<RagEngine>().choose_project(inv.opt<std::string>("projectId"));
  return nullptr;
}

// The embedding model's first download: where it stands, for a screen that opens meanwhile.
Json rag_model_status(Invocation& inv) { return inv.state<RagEngine>().model_download_status(); }

}  // namespace

// Commands that import, index or search are Async. The Sync ones should stay short, which is why
// deleting a project hands its chunks to the sweep when there is an engine.
void register_rag_commands(CommandTable& table) {
  table.add("rag_list_projects", Mode::Sync, rag_list_projects);
  table.add("rag_create_project", Mode::Sync, rag_create_project);
  table.add("rag_update_project", Mode::Sync, rag_update_project);
  table.add("rag_delete_project", Mode::Sync, rag_delete_project);
  table.add("rag_status", Mode::Sync, rag_status);
  table.add("rag_model_status", Mode::Async, rag_model_status);
  table.add("rag_list_documents", Mode::Sync, rag_list_documents);
  table.add("rag_list_folders", Mode::Sync, rag_list_folders);
  table.add("rag_import_document", Mode::Async, rag_import_document);
  table.add("rag_import_documents", Mode::Async, rag_import_documents);
  table.add("rag_import_directory", Mode::Async, rag_import_directory);
  table.add("rag_reindex_document", Mode::Async, rag_reindex_document);
  table.add("rag_refresh_imported", Mode::Async, rag_refresh_imported);
  table.add("rag_search", Mode::Async, rag_search);
  table.add("rag_test_query", Mode::Async, rag_test_query);
  table.add("rag_create_demo_project", Mode::Async, rag_create_demo_project);
  table.add("rag_choose_coach_project", Mode::Sync, rag_choose_coach_project);
}

}  // namespace parlova
