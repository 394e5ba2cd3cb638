// The core as the local live-text benchmark needs it: the whole program's commands served on
// a loopback port, with the generated test model standing in for the "base" speech model.
// It prints the same ready line as the program and serves until it is told to end; the
// benchmark (frontend/bench/localLive.bench.mjs) drives the page's live loop against it.
//
// Usage: bench_local_live_core [--headless --port 0]   (arguments are accepted and ignored)
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app.h"
#include "commands/command.h"
#include "util/embedded_assets.h"
#include "ipc/bridge.h"
#include "lib.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace parlova;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  App app;
  create_managed_states(app);
  auto stt = app.states().find<LocalStt>();
  const fs::path tiny = PARLOVA_TINY_WHISPER_MODEL;
  const auto models = stt_models_dir();
  fs::copy_file(tiny, models / "ggml-base.bin", fs::copy_options::overwrite_existing);
  (**stt->models.lock())[0].size_bytes = fs::file_size(tiny);

  Bridge bridge(app, build_command_table(), embedded_assets());
  register_platform_operations(bridge);
  bridge.start(0);
  std::printf("Parlova is ready at %s\n", bridge.page_address().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  bridge.stop();
  return 0;
}
