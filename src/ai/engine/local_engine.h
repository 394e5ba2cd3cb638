#pragma once
// The local language-model engine (Ollama): where its files live, how its executable is
// found, and its life as a child process or an adopted server.
//
// Invariants of `LocalEngine::process`:
// - a port without a child is an adopted engine (already running, not ours to end);
// - a port with a child is an engine started here; both are stored together, only once it
//   answered, so a child without a port never persists;
// - the lock is held only to read or write these fields, never across a network call, a
//   process start or a wait. Starting is single-flight through `start_mutex`.
//
// Lifecycle: none -> adopted | started (ensure_engine_running) -> none (stop_engine). A
// started child that died is noticed by the next engine_status or ensure_engine_running:
// the state goes back to none (the status says the engine ended by itself), and a start
// runs a new child on a new port instead of handing out the dead one's. An adopted engine
// is the user's: a slow answer never makes us forget it, only a port nobody listens on.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/wire.h"
#include "platform/process.h"
#include "util/guarded.h"
#include "util/json.h"

namespace parlova {

// An engine process started here: its own process group, ended with the program (parent
// death signal), its output drained into "[ollama] " lines. Safe to use from several threads.
class EngineChild {
 public:
  // Starts `program` with `args` and the given environment. Throws std::runtime_error with
  // the system's text when it cannot be started.
  static std::shared_ptr<EngineChild> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            const std::vector<std::string>& env);
  ~EngineChild();

  pid_t pid() const { return process_->pid(); }
  bool alive();
  // Waits up to `limit` for the process to end by itself; true when it ended.
  bool wait_exit(std::chrono::milliseconds limit);
  // SIGTERM to the whole group, then SIGKILL to it after `grace`; waits for the process.
  void terminate(std::chrono::milliseconds grace);

 private:
  explicit EngineChild(std::unique_ptr<platform::PipedChild> process) : process_(std::move(process)) {}
  std::unique_ptr<platform::PipedChild> process_;
};

struct LocalEngineProcess {
  std::optional<int> pid;  // of `child`, for readers that need only the number
  std::optional<std::string> active_model;
  std::optional<std::uint16_t> port;
  std::shared_ptr<EngineChild> child;
  // The child we started ended by itself; said by engine_status until the next start or stop.
  bool child_ended = false;
};

// The local language-model engine: no child process, no active model, no port at start.
struct LocalEngine {
  Guarded<LocalEngineProcess> process;
  std::mutex start_mutex;    // one start at a time; a second caller gets the first one's port
  std::mutex install_mutex;  // one installation at a time
};

// A failure of an engine operation, worded for the user ("spawn: ...").
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the engine is fetched from and looked for. Read from the environment on first use;
// tests change them through engine_options().
struct EngineOptions {
  // The engine project's releases: "<releases_base>/latest" redirects to the newest
  // release's tag, whose files lie in "<releases_base>/download/<tag>".
  std::string releases_base = "https://github.com/ollama/ollama/releases";
  // A release folder to fetch the archive and its checksum file from instead of the newest
  // release (a mirror, or one chosen version); empty for the newest.
  std::string download_base;
  // The engine's website, whose "/library" page lists the public models.
  std::string library_base = "https://ollama.com";
  // Where an engine the user already runs is looked for.
  std::uint16_t adopt_port = 11434;
  // Readiness probes after a start, 250 ms apart.
  int ready_attempts = 60;
  // How long a stopped engine gets between SIGTERM and SIGKILL.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};
EngineOptions& engine_options();

// Emits an event to every window; failures are the sender's business.
using EngineEvents = std::function<void(std::string_view event, const Json& payload)>;

// The executable's file name.
inline constexpr const char* kEngineExe = "ollama";

// <data>/parlova/engine and its "models" and "runtime" folders, created when missing.
// Throw EngineError "no data dir" without a data folder, or the system's text.
std::filesystem::path engine_dir();
std::filesystem::path engine_models_dir();
std::filesystem::path engine_runtime_dir();

// The first file named "ollama" (ASCII case ignored) under root, depth first; folders are
// visited once each, so a link cycle cannot trap the search. Never fails.
std::optional<std::filesystem::path> find_engine_exe_in(const std::filesystem::path& root);
// "ollama" in the fixed folders, then in the absolute entries of `path_env` (relative ones
// are skipped: they would depend on the working folder).
std::optional<std::filesystem::path> search_system_engine(const std::vector<std::filesystem::path>& fixed,
                                                          const char* path_env);
// The system-wide install, looked for once per process in /usr/local/bin, /usr/bin and PATH.
std::optional<std::filesystem::path> find_system_engine();
// Our runtime copy (runtime/ollama, or runtime/bin/ollama where the archive keeps it), then
// engine/ollama, then the system install.
std::optional<std::filesystem::path> engine_exe_path();
bool is_engine_installed();

std::optional<std::uint16_t> engine_port(LocalEngine& engine);
void set_active_model(LocalEngine& engine, const std::string& model);

// The port of an engine that answers: the current one after checking it still does, an
// adopted one, or a newly started child. Throws EngineError with the user's text.
std::uint16_t ensure_engine_running(LocalEngine& engine, const EngineEvents& emit);
// Unloads the models, ends our child's process group and any stray engine of ours. Never fails.
void stop_engine(LocalEngine& engine);
// Ends every process whose executable lies in our runtime folder (left by an earlier run).
void kill_stray_engine_processes();

// GET /api/tags; an empty list on any failure.
std::vector<engine::Tag> list_engine_models(std::uint16_t port);
std::vector<std::string> probe_engine_models(std::uint16_t port);
// True when an engine answers GET /api/version at the port the way the engine does.
bool engine_answers(std::uint16_t port, std::chrono::milliseconds limit);

// {"state": "notInstalled"}, {"state": "installed", "models": [] (, "stoppedUnexpectedly":
// true when our child ended by itself)} or {"state": "running", "port", "model", "models",
// "startedByParlova": false for an adopted engine}; never fails.
Json engine_status(LocalEngine& engine);

}  // namespace parlova
