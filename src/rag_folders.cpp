#include "rag_folders.h"

#include <chrono>
#include <cstdio>

#include "app.h"
#include "storage/database.h"
#include "kb/linked_sync.h"
#include "rag.h"

namespace parlova {

namespace {

constexpr auto kInterval = std::chrono::seconds(3);

void periodic_folder_sync(App& app, Db& db, RagEngine& engine, RagFolderService& service) {
  while (!service.stop.load()) {
    // A pass waits its interval from the end of the last linked-folder work, whoever did it:
    // a pass that had to wait for a long link finds it just ended and waits again.
    auto deferred = run_periodic_folder_pass(app, db, engine, service, kInterval);
    auto pause = deferred > std::chrono::steady_clock::duration::zero()
                     ? deferred
                     : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kInterval);
    // Asleep between passes, all day in the tray: a stop request wakes it (a flag set
    // without one is seen at the end of the pause).
    std::unique_lock lock(service.pause_mutex);
    if (service.pause.wait_for(lock, pause, [&] { return service.stop.load(); })) return;
  }
}

}  // namespace

void emit_folders_changed(App& app, const std::string& project_id) {
  Json payload = Json::object();
  payload["projectId"] = project_id;
  try {
    app.emit("rag:folders-changed", payload);
  } catch (const std::exception&) {
    // Receivers reload on the next change; a lost announcement loses no data.
  }
}

FolderPassResult sync_all_linked_folders(Db& db, RagEngine& engine, RagFolderService& service,
                                         std::chrono::steady_clock::duration min_gap) {
  return with_folder_sync(service, [&] {
    FolderPassResult result;
    if (service.last_sync_end) {
      auto since = std::chrono::steady_clock::now() - *service.last_sync_end;
      if (since < min_gap) {
        result.deferred = min_gap - since;
        return result;
      }
    }
    auto options = folder_sync_options(service);
    for (const auto& id : kb::db_list_linked_folder_ids(db)) {
      if (service.stop.load()) break;
      try {
        result.synced.push_back(kb::sync_linked_folder(db, engine, id, options));
      } catch (const CommandError& e) {
        // One folder's failure (a database error, a folder unlinked meanwhile) never keeps
        // the folders after it from their sync.
        result.failed.emplace_back(id, e.what());
      }
    }
    service.last_sync_end = std::chrono::steady_clock::now();
    return result;
  });
}

std::chrono::steady_clock::duration run_periodic_folder_pass(App& app, Db& db, RagEngine& engine,
                                                             RagFolderService& service,
                                                             std::chrono::steady_clock::duration min_gap) {
  try {
    auto result = sync_all_linked_folders(db, engine, service, min_gap);
    if (result.deferred > std::chrono::steady_clock::duration::zero()) return result.deferred;
    // Every folder of the pass is announced, changed or not: the screens show when each was
    // last synced, and a folder whose root is still gone keeps saying so.
    for (const auto& outcome : result.synced) emit_folders_changed(app, outcome.folder.project_id);
    for (const auto& [id, error] : result.failed) {
      std::fprintf(stderr, "[rag folders] periodic sync failed: folder %s: %s\n", id.c_str(), error.c_str());
    }
  } catch (const CommandError& e) {
    std::fprintf(stderr, "[rag folders] periodic sync failed: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[rag folders] periodic sync task failed: %s\n", e.what());
  }
  return {};
}

void start_folder_sync_task(App& app, std::shared_ptr<Db> db, std::shared_ptr<RagEngine> engine,
                            std::shared_ptr<RagFolderService> service) {
  if (!db || !engine || !service) return;
  if (service->started.exchange(true)) return;
  bool spawned = app.runtime().spawn([&app, db, engine, service] { periodic_folder_sync(app, *db, *engine, *service); });
  if (!spawned) std::fprintf(stderr, "[rag folders] periodic sync task failed: the run time is shutting down\n");
}

void wait_folder_sync_idle(RagFolderService& service) {
  // Taking the lock is the wait; a poisoned lock has no holder left to wait for.
  (void)service.sync.lock();
}

}  // namespace parlova
