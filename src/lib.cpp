#include "lib.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ai/coach/coach.h"
#include "ai/coach/jev.h"
#include "ai/engine/install.h"
#include "ai/engine/local_engine.h"
#include "ai/wiki/wiki_navigator.h"
#include "audio/sound_server_watch.h"
#include "audio/system_audio.h"
#include "cloud/cloud_stt.h"
#include "commands/command.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "commands/hotkeys.h"
#include "storage/library.h"
#include "audio/recording_sessions.h"
#include "updates/updater.h"
#include "util/embedded_assets.h"
#include "ipc/bridge.h"
#include "ai/engine/system_info.h"
#include "ai/providers/api_keys.h"
#include "local_stt/engine.h"
#include "local_stt/transcribe.h"
#include "platform/app_icon.h"
#include "platform/log_copy.h"
#include "platform/page_watch.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "kb/import.h"
#include "rag.h"
#include "rag_folders.h"
#include "ai/coach/wiki.h"
#include "util/temp_file.h"

namespace parlova {

void create_managed_states(App& app) {
  connect_coach_to_wiki();
  auto& s = app.states();
  s.manage(std::make_shared<RecordingSessions>());
  s.manage(std::make_shared<SystemAudioCapture>());
  s.manage(open_database());
  s.manage(std::make_shared<CoachState>());
  s.manage(std::make_shared<JevState>());
  s.manage(std::make_shared<LocalEngine>());
  auto rag = std::make_shared<RagEngine>();
  rag->on_model_progress = [&app](const Json& record) { app.emit("rag:model-progress", record); };
  s.manage(rag);
  s.manage(std::make_shared<RagFolderService>());
  s.manage(std::make_shared<WikiNavigatorState>());
  s.manage(std::make_shared<CoachMirrorStore>());
  s.manage(std::make_shared<RecordingMirrorStore>());
  s.manage(new_updates_manager());
  s.manage(std::make_shared<LocalStt>());
  s.manage(std::make_shared<PageWatch>());
}

namespace {

// Runs one shutdown step, giving up on it after `limit` so that a stuck step never keeps the
// program from ending; the step itself is left to finish on its own.
void run_step(const char* name, std::chrono::milliseconds limit, std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([step = std::move(step), done] {
      try {
        step();
      } catch (const std::exception&) {
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "[shutdown] %s did not finish in time\n", name);
  }
}

}  // namespace

void shutdown_services(App& app) {
  if (auto capture = app.states().find<SystemAudioCapture>()) {
    run_step("system audio", std::chrono::seconds(5), [capture] { stop_system_capture(*capture, std::nullopt); });
  }
  // Wait for a running linked-folder sync and keep the periodic one from starting again.
  if (auto folders = app.states().find<RagFolderService>()) {
    folders->request_stop();
    run_step("folder sync", std::chrono::seconds(10), [folders] { wait_folder_sync_idle(*folders); });
  }
  if (auto rag = app.states().find<RagEngine>()) {
    run_step("search preparation", std::chrono::seconds(3), [rag] { rag->stop_preparation(); });
  }
  // Unload the engine's models and end its process group.
  if (auto engine = app.states().find<LocalEngine>()) {
    run_step("local engine", std::chrono::seconds(12), [engine] { stop_engine(*engine); });
  }
  // Recordings still open stay unfinished, but everything written so far is on disk with a
  // header that says so, and the next listing recovers it.
  if (auto sessions = app.states().find<RecordingSessions>()) {
    run_step("recording sessions", std::chrono::seconds(5), [sessions] { flush_open_sessions(*sessions); });
  }
}

void shutdown_and_exit(App& app) {
  shutdown_services(app);
  app.request_exit(0);
}

Shortcut record_shortcut() { return {true, true, 'r', "Ctrl+Shift+R", "record", "Record / stop"}; }
Shortcut widget_shortcut() { return {true, true, 'w', "Ctrl+Shift+W", "widget", "Show / hide widget"}; }

std::vector<Shortcut> global_shortcuts(bool spanish) {
  auto record = record_shortcut();
  auto widget = widget_shortcut();
  if (spanish) {
    record.description = "Grabar / parar";
    widget.description = "Mostrar / ocultar widget";
  }
  return {record, widget};
}

std::vector<TrayItem> tray_menu_items(bool spanish) {
  auto label = [spanish](const char* en, const char* es) { return std::string(spanish ? es : en); };
  return {
      {"record", label("Record now", "Grabar ahora"), "Ctrl+Shift+R"},
      {"", "", ""},
      {"show", label("Show Parlova", "Mostrar Parlova"), ""},
      {"widget", label("Show widget", "Mostrar widget"), "Ctrl+Shift+W"},
      {"folder", label("Open recordings folder", "Abrir carpeta de grabaciones"), ""},
      {"", "", ""},
      {"quit", label("Quit", "Salir"), ""},
  };
}

void show_and_focus_window(NativeWindow& window) {
  for (auto step : {&NativeWindow::unminimize, &NativeWindow::show, &NativeWindow::set_focus}) {
    try {
      (window.*step)();
    } catch (const std::exception&) {
    }
  }
}

void toggle_widget_window(App& app) {
  NativeWindow* widget = app.windows().window("widget");
  if (!widget) return;
  bool visible;
  try {
    visible = widget->is_visible();
  } catch (const std::exception&) {
    show_and_focus_window(*widget);
    return;
  }
  if (visible) {
    try {
      widget->hide();
    } catch (const std::exception&) {
    }
  } else {
    show_and_focus_window(*widget);
  }
}

void handle_global_shortcut(App& app, const Shortcut& shortcut, bool pressed) {
  if (!pressed) return;
  if (shortcut == record_shortcut()) {
    app.emit("global-record-toggle", nullptr);
  } else if (shortcut == widget_shortcut()) {
    toggle_widget_window(app);
  }
}

void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "record") {
    app.emit("global-record-toggle", nullptr);
    if (auto* main = app.windows().window("main")) show_and_focus_window(*main);
  } else if (id == "show") {
    if (auto* main = app.windows().window("main")) show_and_focus_window(*main);
  } else if (id == "widget") {
    toggle_widget_window(app);
  } else if (id == "folder") {
    // Not created first; a failure to open is not reported.
    if (auto folder = platform::recordings_dir()) {
      try {
        app.desktop().open(folder->string());
      } catch (const std::exception&) {
      }
    }
  } else if (id == "quit") {
    app.runtime().spawn([&app] { shutdown_and_exit(app); });
  }
}

namespace {

// A recording runs while a session takes audio, and while the page says it captures (a
// recording it has not opened its session for yet, or paused); also when that cannot be told.
// A session that gets no audio (its page stuck, its sound gone) is no recording that runs.
bool recording_runs(App& app) {
  if (auto sessions = app.states().find<RecordingSessions>(); sessions && sessions_receiving(*sessions)) return true;
  if (auto mirror = app.states().find<RecordingMirrorStore>(); mirror && mirror_shows_capture(*mirror)) return true;
  return false;
}

std::set<std::string> recording_session_ids(App& app) {
  auto sessions = app.states().find<RecordingSessions>();
  if (!sessions) return {};
  try {
    return open_session_ids(*sessions);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void MainWindowClose::operator()() {
  NativeWindow* main = app_.windows().window("main");
  if (!main) return;
  try {
    if (app_.desktop().has_tray_host()) {
      main->hide();
      return;
    }
    if (!recording_runs(app_)) {
      quit_();
      return;
    }
    main->minimize();
  } catch (const std::exception&) {
    // The window system refused; the window stays as it was.
    return;
  }
  auto ids = recording_session_ids(app_);
  {
    std::lock_guard lock(mutex_);
    if (told_ && *told_ == ids) return;
    told_ = ids;
  }
  std::fprintf(stderr, "[window] closed while recording: minimised, the recording goes on\n");
  // The notice goes over the session bus, which must not hold up the window. A desktop with
  // no notification service: the page says it when the window is shown again.
  app_.runtime().spawn([&app = app_] {
    bool spanish = tray_prefers_spanish();
    app.tell({"recording-goes-on", spanish ? "Parlova sigue grabando" : "Parlova is still recording",
              spanish ? "La ventana se ha minimizado para que la grabación siga. Detén la grabación y "
                        "cierra la ventana para salir de Parlova."
                      : "The window was minimised so that the recording goes on. Stop the recording, "
                        "then close the window to quit Parlova."});
  });
}

void tray_host_changed(App& app, bool present) {
  if (present) return;
  NativeWindow* main = app.windows().window("main");
  if (!main) return;
  try {
    if (main->is_visible()) return;
  } catch (const std::exception&) {
    return;
  }
  show_and_focus_window(*main);
}

namespace {

struct Options {
  bool headless = false;
  std::uint16_t port = 0;
  std::vector<std::string> args;
};

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    o.args.push_back(a);
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--port" && i + 1 < argc) {
      std::string v = argv[++i];
      o.args.push_back(v);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0 || n > 65535) {
        error = "--port needs a number from 0 to 65535";
        return std::nullopt;
      }
      o.port = static_cast<std::uint16_t>(n);
    } else if (a == "--help" || a == "-h") {
      error = "";
      return std::nullopt;
    } else {
      error = "unknown option " + a;
      return std::nullopt;
    }
  }
  return o;
}

// What the context thread builds: the front end, the command table and the bridge.
struct AppContext {
  std::unique_ptr<Bridge> bridge;
};

struct ContextJob {
  App* app;
  AppContext* context;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context->bridge = std::make_unique<Bridge>(*job->app, build_command_table(), embedded_assets());
    register_platform_operations(*job->context->bridge);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the application context panicked: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// Without windows the main thread waits for a signal or an exit request, then shuts down.
pthread_t signal_thread;
pid_t signal_thread_id = 0;
// A signal that reached the main thread itself, once the desktop loop unblocked the signals
// there and before its own handlers were in place: passed to itself it would come straight
// back for ever, so it is kept here and raised again once the loop takes it.
volatile sig_atomic_t signal_for_loop = 0;

// Libraries loaded with the program start threads before main runs, and those threads do
// not block the signals: one that is sent one would take the default action and kill the
// process. Caught there, it is passed on to the thread that waits for it.
extern "C" void pass_signal_to_waiting_thread(int sig) {
  if (::gettid() == signal_thread_id) {
    signal_for_loop = sig;
    return;
  }
  ::pthread_kill(signal_thread, sig);
}

void route_signals_to_this_thread(const sigset_t& signals) {
  signal_thread = ::pthread_self();
  signal_thread_id = ::gettid();
  struct sigaction action {};
  action.sa_handler = pass_signal_to_waiting_thread;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    if (sigismember(&signals, sig) == 1) ::sigaction(sig, &action, nullptr);
  }
}

int run_headless(App& app, sigset_t signals) {
  static std::atomic<int> requested_code{0};
  app.set_exit_handler([](int code) {
    requested_code = code;
    ::kill(::getpid(), SIGUSR1);
  });
  int received = 0;
  sigwait(&signals, &received);
  shutdown_services(app);
  return received == SIGUSR1 ? requested_code.load() : 0;
}

// Ends the process with `code` once `limit` has passed, whatever is still running then.
void end_process_within(std::chrono::seconds limit, int code) {
  try {
    std::thread([limit, code] {
      std::this_thread::sleep_for(limit);
      std::fprintf(stderr, "[shutdown] work still running after %llds is abandoned\n",
                   static_cast<long long>(limit.count()));
      std::fflush(nullptr);
      platform::finish_log_copy();
      std::_Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // Without the guard the exit waits for the work, as it would anyway.
  }
}

// The background work that runs for the life of the process.
void start_background_work(App& app) {
  start_folder_sync_task(app, app.states().find<Db>(), app.states().find<RagEngine>(),
                         app.states().find<RagFolderService>());
  // The knowledge search readies its model and vectors, so the first question is quick.
  if (auto rag = app.states().find<RagEngine>()) rag->start_preparation(app.states().find<Db>());
}

void setup_app(App& app, GtkShell& shell) {
  // The page's close button and the desktop's close requests all end here.
  auto close_main = std::make_shared<MainWindowClose>(app, [&app] { handle_tray_menu_event(app, "quit"); });
  shell.on_close_request("main", [close_main] { (*close_main)(); });
  // A widget closed by the system comes back the next time it is shown.
  shell.on_close_request("widget", [&app] {
    if (auto* widget = app.windows().window("widget")) {
      try {
        widget->hide();
      } catch (const std::exception&) {
      }
    }
  });
  // The background work, the shortcuts and the tray (a round of D-Bus calls) wait until the
  // main page has loaded: the first paint needs none of them.
  shell.after_first_page([&app, &shell] {
    start_background_work(app);
    bool spanish = tray_prefers_spanish();
    DesktopHooks hooks;
    hooks.tray = tray_menu_items(spanish);
    hooks.tray_item = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
    hooks.tray_failed = [&app, &shell](const std::string& why) {
      std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
      shell.quit(101, [&app] { shutdown_services(app); });
    };
    hooks.tray_host = [&app](bool present) { tray_host_changed(app, present); };
    hooks.shortcuts = global_shortcuts(spanish);
    hooks.shortcut = [&app](const Shortcut& s, bool pressed) { handle_global_shortcut(app, s, pressed); };
    hooks.shortcut_failed = [](const Shortcut& s, const std::string& why) {
      std::fprintf(stderr, "[hotkey] %s failed: %s\n", s.text.c_str(), why.c_str());
    };
    shell.connect_desktop(std::move(hooks));
  });
}

namespace {

// How long the main page may go without answering before its web process is ended. A page
// answers within milliseconds, hidden or not (its timers are not slowed while hidden); this
// leaves room for a machine that is busy for a while.
constexpr auto kPageAnswerLimit = std::chrono::seconds(8);
// A page loaded again answers within a second or two; one that has not after this is stuck
// in its start (its media stack, met at the wrong moment) and is loaded once more, a few
// times at most.
constexpr auto kPageLoadLimit = std::chrono::seconds(20);
constexpr int kPageLoadTries = 3;
constexpr auto kPageAskEvery = std::chrono::seconds(1);

// Keeps the windows' pages usable. A page that stops answering is ended and loaded again, and
// the recording it held is put right. A page whose media stack saw the sound server leave gets
// the same once the server is back and nothing records: WebKit's audio, once its server went,
// blocks the page's main thread at the next start, even after the server came back.
class PageKeeper {
 public:
  PageKeeper(App& app, GtkShell& shell) : app_(app), shell_(shell) {
    shell_.on_pages_lost([this] {
      app_.state<PageWatch>().reloading();
      app_.runtime().spawn([this] { put_recording_right(); });
    });
    sound_ = std::make_unique<SoundServerWatch>([this](bool present) { sound_server_changed(present); });
    thread_ = std::thread([this] { run(); });
  }
  ~PageKeeper() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (sound_) sound_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void sound_server_changed(bool present) {
    std::fprintf(stderr, "[audio] the sound server is %s\n", present ? "there" : "gone");
    app_.emit("sound-server", Json{{"present", present}});
    if (present && left_) renew_when_idle_ = true;
    if (!present) left_ = true;
  }

  void run() {
    auto& watch = app_.state<PageWatch>();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kPageAskEvery, [this] { return stopping_; })) {
      lock.unlock();
      app_.emit("page:ping", Json{{"n", ++watch.asked}});
      const auto silent = watch.silent_for();
      const bool loading = watch.still_loading();
      if (loading && watch.loads_unanswered.load() > kPageLoadTries) {
        // Given up on: the pages stay as they are, and the user can still quit from the tray.
      } else if (silent > (loading ? std::chrono::duration_cast<std::chrono::seconds>(kPageLoadLimit)
                                   : std::chrono::duration_cast<std::chrono::seconds>(kPageAnswerLimit))) {
        renew(std::string(loading ? "the main page, loaded again, has not answered for "
                                  : "the main page has not answered for ") +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) + " s");
      } else if (renew_when_idle_ && idle()) {
        renew_when_idle_ = false;
        left_ = false;
        renew("the sound server came back");
      }
      lock.lock();
    }
  }

  bool idle() {
    auto sessions = app_.states().find<RecordingSessions>();
    auto mirror = app_.states().find<RecordingMirrorStore>();
    return !(sessions && sessions_open(*sessions)) && !(mirror && mirror_shows_capture(*mirror));
  }

  void renew(const std::string& why) {
    std::fprintf(stderr, "[window] %s: the pages' web process is ended and the pages are loaded again\n", why.c_str());
    app_.state<PageWatch>().reloading();
    try {
      shell_.end_pages();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[window] the pages could not be ended: %s\n", e.what());
    }
    put_recording_right();
    try {
      shell_.load_pages();
      std::fprintf(stderr, "[window] the pages are loading again\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[window] the pages could not be loaded again: %s\n", e.what());
    }
  }

  // The page that held the recording is gone: what it recorded is saved (a session with no
  // audio is discarded), the system-audio capture it asked for ends, and the widget shows no
  // recording until the new page says otherwise.
  void put_recording_right() {
    std::vector<Recording> saved;
    if (auto sessions = app_.states().find<RecordingSessions>()) {
      try {
        saved = close_sessions_of_lost_page(*sessions, *app_.state<UpdatesManager>().gate, app_.state<Db>());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[recording] the open sessions could not be closed: %s\n", e.what());
      }
    }
    if (auto capture = app_.states().find<SystemAudioCapture>()) stop_system_capture(*capture, std::nullopt);
    // Unknown until the new page publishes its own; the widget shows no recording meanwhile.
    if (auto mirror = app_.states().find<RecordingMirrorStore>()) {
      if (auto lock = mirror->value.lock()) **lock = std::nullopt;
      app_.emit("recording:mirror", to_json(RecordingMirror{}));
    }
    if (saved.empty()) return;
    const bool spanish = tray_prefers_spanish();
    app_.tell({"", spanish ? "Parlova ha guardado la grabación" : "Parlova saved the recording",
               spanish ? "La ventana dejó de responder y se ha vuelto a cargar. Lo grabado hasta entonces "
                         "está guardado."
                       : "The window stopped responding and was loaded again. What was recorded up to "
                         "then is saved."});
  }

  App& app_;
  GtkShell& shell_;
  std::unique_ptr<SoundServerWatch> sound_;
  std::atomic<bool> renew_when_idle_{false};
  std::atomic<bool> left_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

int run_desktop(App& app, GtkShell& shell, Bridge& bridge) {
  // Started from the desktop there is no terminal: the log is kept in a file the settings name.
  platform::copy_standard_error_to_log();
  app.set_window_host(shell.window_host());
  app.set_desktop(shell.desktop());
  if (auto icons = platform::ensure_app_icons()) shell.set_app_icon(*icons);
  shell.create_window({"main", "Parlova", bridge.page_address("main"), 1080, 720, 840, 600, true, true, false, false});
  shell.create_window({"widget", "Parlova widget", bridge.page_address("widget"), 300, 132, 0, 0, false, false, true, true});
  try {
    setup_app(app, shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    return 101;
  }
  // Every exit request runs the shutdown sequence on the main thread before the loop ends.
  app.set_exit_handler([&app, &shell](int code) { shell.quit(code, [&app] { shutdown_services(app); }); });
  shell.watch_termination_signals([&app] { app.request_exit(0); });
  // A signal that came while the program was starting: the loop's handlers take it now.
  if (const int sig = signal_for_loop) {
    signal_for_loop = 0;
    ::raise(sig);
  }
  PageKeeper keeper(app, shell);
  const int code = shell.run();
  keeper.stop();
  return code;
}

// The core's part of start-up: the managed states (the database among them), the sweeps of
// what a killed copy left behind, the application context and the bridge. Answers 0, or the
// exit code after saying why start-up ends.
int start_core(App& app, AppContext& context, std::uint16_t port) {
  try {
    create_managed_states(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open DB: %s\n", e.what());
    return 1;
  }

  // Start-up sweeps of what a crash or a killed copy left behind. They run here, after the
  // lock is held, so that they never touch the files of a copy that is still running.
  sweep_local_stt_leftovers();
  sweep_import_leftovers();
  sweep_unsaved_leftovers(app.state<Db>());
  kb::sweep_document_copies(app.state<Db>());
  sweep_settings_leftovers();
  ai::sweep_key_file_leftovers();
  sweep_cloud_leftovers();
  sweep_engine_leftovers();
  remove_leftovers(platform::temp_dir(), kSpooledBodyPrefix);  // uploads cut short
  remove_leftovers(platform::temp_dir(), kb::kUploadStagingPrefix);  // document imports cut short

  // A key store given up for a locked or silent keyring is said once, in the settings.
  ai::on_key_store_fallback([&app](const std::string&) { app.emit("keys:store-fallback", Json{{"kind", "file-fallback"}}); });

  // A successful update ends the process: stop the background work first.
  app.state<UpdatesManager>().before_exit = [&app] { shutdown_services(app); };

  {
    ContextJob job{&app, &context};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, &job) != 0) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      return 1;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
  }

  try {
    context.bridge->start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application failed: %s\n", e.what());
    return 1;
  }
  // Probe the hardware on a worker, so the synchronous commands that read it never wait on it.
  warm_system_info(app);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::string option_error;
  auto options = parse_options(argc, argv, option_error);
  if (!options) {
    if (!option_error.empty()) std::fprintf(stderr, "parlova: %s\n", option_error.c_str());
    std::fprintf(option_error.empty() ? stdout : stderr, "usage: parlova [--headless] [--port N]\n");
    return option_error.empty() ? 0 : 2;
  }

  // A copy started by an update begins once the copy it replaces has ended.
  platform::wait_for_restarted_predecessor();
  platform::raise_descriptor_limit();

  // Signals are taken by the main thread alone, so every thread started later blocks them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);  // an exit request in headless mode
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  route_signals_to_this_thread(signals);

  App app;
  std::unique_ptr<platform::SingleInstance> instance;
  try {
    // Before anything else touches the disk: a second launch hands over its arguments,
    // which the running copy ignores, and ends without changing any of its files.
    instance = platform::SingleInstance::acquire(kIdentifier, options->args,
                                                 [](const std::vector<std::string>&, const std::string&) {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application failed: %s\n", e.what());
    return 1;
  }
  if (!instance) return 0;

  // With a display, the windows and the tray; otherwise (or when asked) the core alone.
  // GTK and WebKit take a few hundred milliseconds to start, about as long as the core takes
  // to open its database and start the bridge, so the two run side by side. No window is
  // made before the core is ready, so a core that fails shows none.
  AppContext context;
  std::unique_ptr<GtkShell> shell;
  int core_code = -1;
  if (!options->headless && GtkShell::display_named()) {
    GtkShell::prepare_process();
    std::optional<std::thread> core;
    try {
      core.emplace([&] { core_code = start_core(app, context, options->port); });
    } catch (const std::system_error&) {
      // Without a second thread the two start one after the other.
    }
    shell = GtkShell::create();
    if (core) core->join();
  }
  if (core_code < 0) core_code = start_core(app, context, options->port);
  if (core_code != 0) return core_code;
  if (shell) shell->set_origin(context.bridge->origin());
  std::printf("Parlova is ready at %s\n", context.bridge->page_address().c_str());
  std::fflush(stdout);
  if (!shell) start_background_work(app);
  int code = shell ? run_desktop(app, *shell, *context.bridge) : run_headless(app, signals);
  // The shutdown sequence has run. Calls still in flight have two seconds to be answered
  // with their results; the rest (a model download, a long transcription) are answered 503,
  // and whatever they leave half-done is swept at the next start.
  end_process_within(std::chrono::seconds(6), code);
  context.bridge->stop(std::chrono::seconds(2));
  // Work may still run on other threads (a command past its answer, a shutdown step past
  // its limit, a stream reader): destroying the states, the windows and the libraries'
  // globals beside it would pull them from under it. Each database change is committed as it
  // is made and the recordings were flushed above, so only the log waits for its flush.
  std::fflush(nullptr);
  platform::finish_log_copy();
  std::_Exit(code);
}

}  // namespace parlova
