#pragma once
// Linked folders kept in step with the disk: the service that serialises every linked-folder
// operation, the periodic sync that passes over every folder about every three seconds, and
// the hooks the shell calls at start and at exit.
//
// Lock order: the sync lock first, then the database lock, which each database step takes
// and releases by itself; the database lock is free while files are scanned and embedded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.h"
#include "kb/linked_store.h"
#include "kb/linked_sync.h"
#include "util/guarded.h"

namespace parlova {

class App;
class Db;
struct RagEngine;

// The periodic linked-folder sync: every linked-folder operation holds the sync lock; once
// the stop flag is set the sync ends and never restarts.
struct RagFolderService {
  struct Idle {};
  // Guards no data: whoever holds it is the only one linking, unlinking or syncing. A holder
  // that failed unexpectedly leaves it poisoned for the rest of the process.
  Guarded<Idle> sync;
  // When the last sync of linked folders (a link's first sync, a manual sync, a pass) ended;
  // read and written only under the sync lock. The periodic pass keeps its interval from it,
  // so a long link or manual sync is not followed at once by a pass over the same folders.
  std::optional<std::chrono::steady_clock::time_point> last_sync_end;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  // Files whose text could not be extracted; used only under the sync lock.
  kb::FailedExtractions failed_extractions;
  // Wakes the periodic sync between passes, so it can wait without polling the flag.
  std::mutex pause_mutex;
  std::condition_variable pause;

  // Sets the stop flag and ends the periodic sync's wait between passes at once.
  void request_stop() {
    {
      std::lock_guard lock(pause_mutex);
      stop.store(true);
    }
    pause.notify_all();
  }
};

// The sync options of every linked-folder operation: stopped by the exit, remembering failed
// extractions. Only for use under the sync lock.
inline kb::FolderSyncOptions folder_sync_options(RagFolderService& service) {
  kb::FolderSyncOptions options;
  options.stop = &service.stop;
  options.failed = &service.failed_extractions;
  return options;
}

// Runs `body` holding the sync lock. "linked folder sync lock poisoned" when poisoned; an
// ordinary failure (CommandError) is passed on after the lock is released and leaves it
// usable, anything else thrown while it is held poisons it.
template <class F>
auto with_folder_sync(RagFolderService& service, F&& body) -> decltype(body()) {
  using R = decltype(body());
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> out;
  {
    auto lock = service.sync.lock();
    if (!lock) fail("linked folder sync lock poisoned");
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        out.emplace(0);
      } else {
        out.emplace(body());
      }
    } catch (const CommandError&) {
      error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// "rag:folders-changed" {"projectId"} to every window; never fails.
void emit_folders_changed(App& app, const std::string& project_id);

// One pass over every linked folder, in project and path order, under the sync lock. A
// folder that fails is reported and the pass goes on with the next; the stop flag ends the
// pass between folders and between files. When less than `min_gap` has passed since the last
// linked-folder work ended, nothing is synced and `deferred` says how much longer to wait.
struct FolderPassResult {
  std::vector<kb::FolderOutcome> synced;
  std::vector<std::pair<std::string, std::string>> failed;  // folder id, error text
  std::chrono::steady_clock::duration deferred{0};
};
FolderPassResult sync_all_linked_folders(Db& db, RagEngine& engine, RagFolderService& service,
                                         std::chrono::steady_clock::duration min_gap = {});

// One pass as the periodic task runs it: one event for every folder it synced, one log line
// per failure. Never throws; gives the pass's `deferred` (zero when it ran).
std::chrono::steady_clock::duration run_periodic_folder_pass(App& app, Db& db, RagEngine& engine,
                                                             RagFolderService& service,
                                                             std::chrono::steady_clock::duration min_gap = {});

// Starts the periodic sync on the application's run time, at most once per process.
void start_folder_sync_task(App& app, std::shared_ptr<Db> db, std::shared_ptr<RagEngine> engine,
                            std::shared_ptr<RagFolderService> service);

// Returns once whatever holds the sync lock has let go of it; never fails. The exit sets the
// stop flag first, so a running pass ends at its next file.
void wait_folder_sync_idle(RagFolderService& service);

}  // namespace parlova
