/*
 * Finds, starts, adopts and stops the local engine server, and reports its state.
 * ensure_engine_running checks the stored engine first, then tries to adopt one on the configured
 * port, and only then spawns a child on a free loopback port, stored once it answers. The
 * functions copy port and child out under the lock, probe without it, and forget an engine only if
 * the stored pair is still the one they looked at. stop_engine empties the state first, then
 * unloads models over HTTP and ends the child. Strays are found through /proc by the path of their
 * executable.
 */
#include "ai/engine/local_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "platform/paths.h"
#include "util/text_util.h"

// POSIX leaves this declaration to the program; child_environment walks the array up to its null
// end.
extern char** environ;

namespace parlova {
namespace fs = std::filesystem;

namespace {

void log_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Writes each line of the pipe as "[ollama] <line>" until it closes.
void forward_output(int fd) {
  // The detached thread owns fd and closes it. Nobody joins it: it ends when read reports an error
  // or the end of the pipe, which comes once no process holds the write end any more.
  std::thread([fd] {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is not the end of the stream, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t lf;
      // One read may bring several lines or a part of one: from "a\nb\nc" the lines a and b are
      // written, and c waits in pending for the next read.
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::fprintf(stderr, "[ollama] %s\n", lossy_utf8(line).c_str());
        pending.erase(0, lf + 1);
      }
      // A very long line without an end is written in pieces rather than kept whole.
      if (pending.size() > 64 * 1024) {
        std::fprintf(stderr, "[ollama] %s\n", lossy_utf8(pending).c_str());
        pending.clear();
      }
    }
    // The last output of a dying engine may lack its line end; it is still written.
    if (!pending.empty()) std::fprintf(stderr, "[ollama] %s\n", lossy_utf8(pending).c_str());
    ::close(fd);
  }).detach();
}

// Takes a whole decimal number from 1 to 65535. An unset or empty variable, "0", "70000" and "80x"
// all give the fallback; a number too big for long is clamped by strtol and then fails the range
// check.
std::uint16_t parse_port(const char* text, std::uint16_t fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (*end || n <= 0 || n > 65535) return fallback;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// ---- the child process ----

std::shared_ptr<EngineChild> EngineChild::spawn(const fs::path& program, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  // The engine reads nothing: its input ends at once. Nothing else of ours (the bridge's
  // socket above all) leaks into it.
  auto process = std::make_unique<platform::PipedChild>(fs::absolute(program), args, fs::path(), env);
  process->close_stdin();
  // Each descriptor passes to its forwarding thread. Both pipes have to be drained: a child that
  // writes to a full pipe blocks.
  forward_output(process->take_stdout_fd());
  forward_output(process->take_stderr_fd());
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<EngineChild>(new EngineChild(std::move(process)));
}

EngineChild::~EngineChild() = default;

bool EngineChild::alive() { return !process_->exit_status(); }

bool EngineChild::wait_exit(std::chrono::milliseconds limit) { return process_->wait_exit(limit).has_value(); }

void EngineChild::terminate(std::chrono::milliseconds grace) {
  // Once the leader is gone its number may name someone else's group; what it left behind
  // runs our executable and is found by the stray sweep instead.
  if (!alive()) return;
  // The child leads its own group, so its pid is also the group's number. It is kept here because
  // the group is signalled again after the leader has been waited for.
  const pid_t group = pid();
  ::kill(-group, SIGTERM);
  // The leader has the whole grace to exit by itself; a quick exit skips both the first SIGKILL
  // and the second wait.
  if (!wait_exit(grace)) {
    ::kill(-group, SIGKILL);
    // Bounded, so a process that does not go away even after SIGKILL cannot hold the caller for
    // longer than five more seconds.
    wait_exit(std::chrono::seconds(5));
  }
  // The group outlives its leader while runners it started still run.
  ::kill(-group, SIGKILL);
}

// ---- options and folders ----

EngineOptions& engine_options() {
  // The lambda runs once, at the first call, even with several threads calling. Later changes of
  // the environment have no effect; changes made through the returned reference do.
  static EngineOptions options = [] {
    EngineOptions o;
    // An empty value or one that is not valid UTF-8 counts as unset, so the default address stays.
    if (const char* v = std::getenv("PARLOVA_ENGINE_RELEASES_BASE"); v && *v && is_valid_utf8(v)) o.releases_base = v;
    if (const char* v = std::getenv("PARLOVA_ENGINE_DOWNLOAD_BASE"); v && *v && is_valid_utf8(v)) o.download_base = v;
    if (const char* v = std::getenv("PARLOVA_ENGINE_LIBRARY_BASE"); v && *v && is_valid_utf8(v)) o.library_base = v;
    o.adopt_port = parse_port(std::getenv("PARLOVA_OLLAMA_PORT"), o.adopt_port);
    return o;
  }();
  return options;
}

namespace {

fs::path make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw EngineError(ec.message());
  return p;
}

// Both calls follow links: a link to an executable counts, a dangling link or a folder of that
// name does not. Errors read as "not there".
bool is_file_there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

bool is_engine_name(const fs::path& file) {
  const std::string name = file.filename().string();
  // "ollama" and "Ollama" match; longer names such as "ollama-x" do not.
  return name.size() == 6 && ascii_lowercase(name) == kEngineExe;
}

}  // namespace

fs::path engine_dir() {
  auto data = platform::roaming_app_data_dir();
  if (!data) throw EngineError("no data dir");
  return make_dir(*data / "parlova" / "engine");
}

fs::path engine_models_dir() { return make_dir(engine_dir() / "models"); }
fs::path engine_runtime_dir() { return make_dir(engine_dir() / "runtime"); }

std::optional<fs::path> find_engine_exe_in(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::set<fs::path> visited;
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    // The canonical path identifies the folder, so one reached both directly and through a link is
    // read once. A folder that cannot be resolved or opened is skipped without ending the search.
    fs::path real = fs::canonical(dir, ec);
    if (ec || !visited.insert(real).second) continue;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // A separate error code, so that one unreadable entry does not look like a failed step of
      // the iterator and end the scan of this folder.
      std::error_code e2;
      if (it->is_directory(e2)) {
        stack.push_back(it->path());
      } else if (!e2 && is_engine_name(it->path())) {
        // Subfolders only wait on the stack while this loop runs, so a file here wins over one in
        // a subfolder, even when the subfolder was listed first.
        return it->path();
      }
    }
  }
  return std::nullopt;
}

std::optional<fs::path> search_system_engine(const std::vector<fs::path>& fixed, const char* path_env) {
  for (const auto& dir : fixed)
    if (is_file_there(dir / kEngineExe)) return dir / kEngineExe;
  if (!path_env) return std::nullopt;
  std::string_view dirs(path_env);
  while (true) {
    auto colon = dirs.find(':');
    // Without a colon left, substr takes the whole rest, which is the last entry.
    // "/usr/bin:tools:/opt/x" tests /usr/bin, skips "tools" and then tests /opt/x.
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/' && is_file_there(fs::path(dir) / kEngineExe)) return fs::path(dir) / kEngineExe;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_system_engine() {
  // A search that found nothing is kept as well, so a system install made while the program runs
  // is seen only after a restart.
  static const std::optional<fs::path> found =
      search_system_engine({"/usr/local/bin", "/usr/bin"}, std::getenv("PATH"));
  return found;
}

std::optional<fs::path> engine_exe_path() {
  try {
    const auto runtime = engine_runtime_dir();
    for (const auto& candidate : {runtime / kEngineExe, runtime / "bin" / kEngineExe})
      if (is_file_there(candidate)) return candidate;
  } catch (const EngineError&) {
    // No data folder: only a system install can serve.
  }
  // A separate attempt, because the runtime folder may fail to be created while the engine folder
  // itself is usable.
  try {
    const auto dir = engine_dir();
    if (is_file_there(dir / kEngineExe)) return dir / kEngineExe;
  } catch (const EngineError&) {
  }
  return find_system_engine();
}

bool is_engine_installed() { return engine_exe_path().has_value(); }

// Gives the stored port without probing it, or nothing when none is stored or the state cannot be
// locked.
std::optional<std::uint16_t> engine_port(LocalEngine& engine) {
  auto lock = engine.process.lock();
  if (!lock) return std::nullopt;
  return (*lock)->port;
}

void set_active_model(LocalEngine& engine, const std::string& model) {
  if (auto lock = engine.process.lock()) (*lock)->active_model = model;
}

// ---- talking to it ----

bool engine_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  try {
    auto reply = engine::engine_request(port, "GET", "/api/version", std::nullopt, limit);
    if (reply.status < 200 || reply.status > 299) return false;
    auto v = parse_json(reply.body);
    // The shape of the reply is checked too, as some other server on this port could well answer
    // 200 with a page of its own.
    return v.is_object() && v.contains("version") && v["version"].is_string();
  } catch (const std::exception&) {
    return false;
  }
}

// Callers cannot tell a failed request from an engine without models; where that matters,
// tags_ready looks at the status instead.
std::vector<engine::Tag> list_engine_models(std::uint16_t port) {
  try {
    auto reply = engine::engine_request(port, "GET", "/api/tags", std::nullopt, std::chrono::milliseconds(1500));
    return engine::decode_tags(reply.body);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> probe_engine_models(std::uint16_t port) {
  std::vector<std::string> names;
  for (auto& t : list_engine_models(port)) names.push_back(std::move(t.name));
  return names;
}

namespace {

// Only the status counts, not the list, so a fresh engine that has no models yet is ready too.
bool tags_ready(std::uint16_t port) {
  try {
    auto reply = engine::engine_request(port, "GET", "/api/tags", std::nullopt, std::chrono::milliseconds(500));
    return reply.status >= 200 && reply.status <= 299;
  } catch (const std::exception&) {
    return false;
  }
}

// Binds to port 0, which makes the kernel choose an unused port, reads the choice back with
// getsockname and closes the socket so that the engine can bind there itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EngineError(std::string("bind probe: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so it is saved before.
    int e = errno;
    ::close(fd);
    throw EngineError(std::string("bind probe: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw EngineError(std::string("local_addr: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> child_environment(std::uint16_t port, const fs::path& models) {
  std::vector<std::string> env;
  // Our own values win; the origins stay the engine's default: only the core talks to it.
  static const char* const ours[] = {"OLLAMA_HOST=", "OLLAMA_MODELS=", "OLLAMA_ORIGINS=", "OLLAMA_MAX_LOADED_MODELS=",
                                     "OLLAMA_NUM_PARALLEL="};
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // rfind with position 0 tests only the start of the entry. The "=" is part of each prefix, so
    // a longer name such as OLLAMA_HOST_X passes through untouched.
    for (const char* p : ours) replaced = replaced || entry.rfind(p, 0) == 0;
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back("OLLAMA_HOST=127.0.0.1:" + std::to_string(port));
  env.push_back("OLLAMA_MODELS=" + models.string());
  env.push_back("OLLAMA_MAX_LOADED_MODELS=1");
  env.push_back("OLLAMA_NUM_PARALLEL=1");
  return env;
}

// True when something accepts a connection on the loopback port within `limit`.
bool port_open(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once and poll can enforce the limit; a blocking connect
  // would wait as long as the system likes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      // Writable only means that the attempt is over. SO_ERROR tells how it went: 0 for a
      // connection, or an error such as ECONNREFUSED.
      int error = 0;
      socklen_t len = sizeof error;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return open;
}

// Forgets the stored engine when it is still the one the caller looked at.
void forget(LocalEngine& engine, std::optional<std::uint16_t> port, const std::shared_ptr<EngineChild>& child,
            bool ended_by_itself) {
  if (auto lock = engine.process.lock()) {
    // Another thread may have stored a new engine since the caller copied these two values.
    // Comparing both keeps a late finding about the old engine from wiping out the new one.
    if ((*lock)->port == port && (*lock)->child == child) {
      (*lock)->port.reset();
      (*lock)->child.reset();
      (*lock)->pid.reset();
      (*lock)->child_ended = ended_by_itself;
    }
  }
}

// Gone for good: our child ended, or the user's engine no longer listens. A user's engine
// that is merely slow (loading a model, say) is still there.
bool engine_gone(std::uint16_t port, const std::shared_ptr<EngineChild>& child) {
  // For a child the process itself decides; the port is not asked, so a busy child does not count
  // as gone.
  if (child) return !child->alive();
  return !port_open(port, std::chrono::milliseconds(500));
}

void log_gone(std::uint16_t port, bool ours) {
  log_line(ours ? "[engine] the engine Parlova started on port " + std::to_string(port) + " has ended"
                : "[engine] the engine on port " + std::to_string(port) +
                      " (not started by Parlova) is no longer running");
}

// Takes the stored engine out when it is gone, or when our own child no longer answers, so
// that the caller starts afresh.
std::optional<std::uint16_t> check_current(LocalEngine& engine) {
  std::optional<std::uint16_t> port;
  std::shared_ptr<EngineChild> child;
  {
    auto lock = engine.process.lock();
    if (!lock) throw EngineError("state poisoned");
    port = (*lock)->port;
    // The shared pointer keeps the child object valid after the lock is released, even if another
    // thread clears the state meanwhile.
    child = (*lock)->child;
  }
  if (!port) return std::nullopt;
  if (engine_gone(*port, child)) {
    // Only a child of ours is recorded as ended by itself; an adopted engine that was closed is
    // simply forgotten.
    forget(engine, port, child, child != nullptr);
    log_gone(*port, child != nullptr);
    return std::nullopt;
  }
  // An adopted engine is handed out here after the port check alone. Only our own child has to
  // answer over HTTP as well, since only that one may be restarted.
  if (!child || engine_answers(*port, std::chrono::seconds(2))) return port;
  // Ours and deaf: end it and start afresh.
  child->terminate(engine_options().stop_grace);
  // We ended it ourselves, so the status must not report an unexpected stop.
  forget(engine, port, child, false);
  log_line("[engine] the engine on port " + std::to_string(*port) + " stopped answering; starting afresh");
  return std::nullopt;
}

}  // namespace

std::uint16_t ensure_engine_running(LocalEngine& engine, const EngineEvents& emit) {
  // Held for the whole start, probes and waits included. A second caller blocks here and then
  // finds the first one's port in check_current.
  std::lock_guard single(engine.start_mutex);
  if (auto port = check_current(engine)) return *port;

  const auto& options = engine_options();
  if (engine_answers(options.adopt_port, std::chrono::milliseconds(800))) {
    // A port stored without a child is what marks the engine as adopted; stop_engine then has no
    // child to end.
    if (auto lock = engine.process.lock()) (*lock)->port = options.adopt_port;
    if (emit) emit("engine:status", "adopted");
    return options.adopt_port;
  }

  // Must come after check_current: a live child running from the runtime folder would match the
  // sweep and be killed with the strays.
  kill_stray_engine_processes();
  auto exe = engine_exe_path();
  if (!exe) throw EngineError("engine not installed");
  const std::uint16_t port = free_port();
  const fs::path models = engine_models_dir();

  std::shared_ptr<EngineChild> child;
  try {
    // Nothing is stored yet, so a failure here leaves the state as empty as it was.
    child = EngineChild::spawn(*exe, {"serve"}, child_environment(port, models));
  } catch (const std::runtime_error& e) {
    throw EngineError(std::string("spawn: ") + e.what());
  }

  bool ready = false;
  // The wait for the child's exit doubles as the pause between probes. With the defaults, 60
  // pauses of 250 ms make 15 s, and the time spent in the probes comes on top.
  for (int attempt = 0; attempt < options.ready_attempts; ++attempt) {
    if (tags_ready(port)) {
      ready = true;
      break;
    }
    // A child that already ended will not answer; no need to wait out the attempts.
    if (child->wait_exit(std::chrono::milliseconds(250))) break;
  }
  if (!ready) {
    // Returns at once when the child had already ended; otherwise it gets a short grace, as it
    // never came into use.
    child->terminate(std::chrono::seconds(2));
    throw EngineError("engine did not become ready in 15 s");
  }
  {
    auto lock = engine.process.lock();
    if (!lock) {
      // Without the state nobody could find this child again to stop it, so it is ended here.
      child->terminate(std::chrono::seconds(2));
      throw EngineError("state poisoned");
    }
    (*lock)->child = child;
    (*lock)->pid = child->pid();
    (*lock)->port = port;
    (*lock)->child_ended = false;
  }
  // The state lock is released by now, so a listener may read the state. start_mutex is still
  // held, so it must not call ensure_engine_running on this thread.
  if (emit) emit("engine:status", "running");
  return port;
}

void stop_engine(LocalEngine& engine) {
  std::optional<std::uint16_t> port;
  std::shared_ptr<EngineChild> child;
  // The state is emptied before the slow work, so other threads stop seeing this engine at once.
  // The local copies keep what is needed to unload and end it.
  if (auto lock = engine.process.lock()) {
    port = (*lock)->port;
    child = (*lock)->child;
    (*lock)->port.reset();
    (*lock)->active_model.reset();
    (*lock)->child.reset();
    (*lock)->pid.reset();
    (*lock)->child_ended = false;
  }
  if (port) {
    try {
      // The unloads share one deadline, so that stopping fits in the shutdown's limit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      auto reply = engine::engine_request(*port, "GET", "/api/ps", std::nullopt, std::chrono::seconds(2));
      for (const auto& name : engine::decode_ps_names(reply.body)) {
        // If the list took 1 s and the first unload 3 s, the next one gets at most 1 s; once
        // nothing is left, the remaining models are skipped.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        try {
          // An empty prompt with keep_alive 0 is how Ollama is told to drop a model from memory
          // without generating anything.
          engine::engine_request(*port, "POST", "/api/generate",
                                 Json{{"model", name}, {"prompt", ""}, {"stream", false}, {"keep_alive", 0}},
                                 std::min<std::chrono::milliseconds>(left, std::chrono::seconds(5)));
        } catch (const std::exception&) {
          // An engine that cannot unload one model is ended all the same.
        }
      }
    } catch (const std::exception&) {
      // No list of loaded models: nothing to unload.
    }
  }
  // An adopted engine has no child here: its models were unloaded above, but this step leaves its
  // process alone.
  if (child) child->terminate(engine_options().stop_grace);
  kill_stray_engine_processes();
}

void kill_stray_engine_processes() {
  fs::path runtime;
  try {
    runtime = engine_runtime_dir();
  } catch (const EngineError&) {
    return;
  }
  std::error_code ec;
  // The links in /proc show resolved paths, so the folder has to be resolved too or a link in its
  // path would hide each match.
  fs::path real = fs::canonical(runtime, ec);
  if (ec) return;
  // The trailing slash keeps a sibling such as "runtime-old" from matching.
  const std::string prefix = real.string() + "/";
  const pid_t self = ::getpid();
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only the folders in /proc whose names are all digits stand for processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    std::string exe = fs::read_symlink(it->path() / "exe", e2).string();
    // The process ended meanwhile, or its link may not be read by this user.
    if (e2) continue;
    // An executable replaced on disk shows with this suffix; it is still ours.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (exe.rfind(prefix, 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // For kill, 0 and negative numbers address whole groups and 1 is the init process, so none of
    // them may get through.
    if (pid == self || pid <= 1) continue;
    log_line("[engine] ending a stray engine process " + name + " (" + exe + ")");
    ::kill(pid, SIGKILL);
  }
}

Json engine_status(LocalEngine& engine) {
  std::optional<std::uint16_t> port;
  std::optional<std::string> model;
  std::shared_ptr<EngineChild> child;
  if (auto lock = engine.process.lock()) {
    port = (*lock)->port;
    model = (*lock)->active_model;
    child = (*lock)->child;
  }
  // Asks the engine for its models over HTTP, so it must be called without the state lock.
  auto running = [&](std::uint16_t p, bool ours) {
    Json models = Json::array();
    for (auto& n : probe_engine_models(p)) models.push_back(std::move(n));
    return Json{{"state", "running"},
                {"port", p},
                {"model", model ? Json(*model) : Json(nullptr)},
                {"models", models},
                {"startedByParlova", ours}};
  };
  if (port) {
    // A stored engine that is merely slow is still reported as running; its list of models is then
    // empty.
    if (!engine_gone(*port, child)) return running(*port, child != nullptr);
    forget(engine, port, child, child != nullptr);
    log_gone(*port, child != nullptr);
  }
  const auto adopt = engine_options().adopt_port;
  if (engine_answers(adopt, std::chrono::milliseconds(800))) {
    bool ours = false;
    if (auto lock = engine.process.lock()) {
      // Another thread may have stored an engine since the copy above, so the adopted port is
      // written only into an empty place.
      if (!(*lock)->port) (*lock)->port = adopt;
      ours = (*lock)->port == adopt && (*lock)->child;
    }
    return running(adopt, ours);
  }
  // Reached when no engine runs: the answer now depends only on whether an executable can be
  // found.
  if (is_engine_installed()) {
    Json installed{{"state", "installed"}, {"models", Json::array()}};
    if (auto lock = engine.process.lock(); lock && (*lock)->child_ended) installed["stoppedUnexpectedly"] = true;
    return installed;
  }
  return Json{{"state", "notInstalled"}};
}

}  // namespace parlova
