#include "lib.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ai/coach.h"
#include "ai/jev.h"
#include "ai/local_engine.h"
#include "ai/wiki_navigator.h"
#include "audio/system_audio.h"
#include "commands/command.h"
#include "commands/db.h"
#include "commands/hotkeys.h"
#include "commands/streaming_recording.h"
#include "commands/updates.h"
#include "ipc/assets.h"
#include "ipc/bridge.h"
#include "local_stt/engine.h"
#include "platform/single_instance.h"
#include "rag.h"
#include "rag_folders.h"

namespace parlova {

void create_managed_states(App& app) {
  auto& s = app.states();
  s.manage(std::make_shared<RecordingSessions>());
  s.manage(std::make_shared<SystemAudioCapture>());
  s.manage(open_database());
  s.manage(std::make_shared<CoachState>());
  s.manage(std::make_shared<JevState>());
  s.manage(std::make_shared<LocalEngine>());
  s.manage(std::make_shared<RagEngine>());
  s.manage(std::make_shared<RagFolderService>());
  s.manage(std::make_shared<WikiNavigatorState>());
  s.manage(std::make_shared<CoachMirrorStore>());
  s.manage(std::make_shared<RecordingMirrorStore>());
  s.manage(new_updates_manager());
  s.manage(std::make_shared<LocalStt>());
}

void shutdown_services(App& app) {
  // Wait for a running linked-folder sync and keep the periodic one from starting again.
  if (auto folders = app.states().find<RagFolderService>()) {
    folders->stop = true;
    std::lock_guard wait(folders->sync_lock);
  }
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

}  // namespace

int run(int argc, char** argv) {
  std::string option_error;
  auto options = parse_options(argc, argv, option_error);
  if (!options) {
    if (!option_error.empty()) std::fprintf(stderr, "parlova: %s\n", option_error.c_str());
    std::fprintf(option_error.empty() ? stdout : stderr, "usage: parlova [--headless] [--port N]\n");
    return option_error.empty() ? 0 : 2;
  }

  // Signals are taken by the main thread alone, so every thread started later blocks them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  App app;
  try {
    create_managed_states(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open DB: %s\n", e.what());
    return 1;
  }

  AppContext context;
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

  std::unique_ptr<platform::SingleInstance> instance;
  try {
    // A second launch hands over its arguments, which the running copy ignores.
    instance = platform::SingleInstance::acquire(kIdentifier, options->args,
                                                 [](const std::vector<std::string>&, const std::string&) {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application failed: %s\n", e.what());
    return 1;
  }
  if (!instance) return 0;

  std::uint16_t port;
  try {
    port = context.bridge->start(options->port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application failed: %s\n", e.what());
    return 1;
  }
  std::printf("Parlova is ready at %s\n", context.bridge->page_address().c_str());
  std::fflush(stdout);
  (void)port;

  int received = 0;
  sigwait(&signals, &received);
  shutdown_services(app);
  context.bridge->stop();
  return 0;
}

}  // namespace parlova
