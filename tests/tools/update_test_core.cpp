// The core as the browser tests of the update screens need it: the whole program's commands
// on a loopback port, with a release key of its own and the maker's update service played
// on another loopback port. The service offers version 9.9.0, signed with that key; its
// package arrives in small pieces, so that the page shows the download's progress. The
// install replaces a program folder in the temporary home; then the tool says so on
// standard output and ends, as the program does after an install.
//
// Usage: update_test_core [--headless --port 0]   (arguments are accepted and ignored)
// Needs PARLOVA_DEVICE_TOKEN like the program; prints the program's ready line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app.h"
#include "commands/command.h"
#include "updates/updater.h"
#include "util/embedded_assets.h"
#include "ipc/bridge.h"
#include "lib.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"
#include "updates/update_package.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace parlova;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testing::SigningKey key;
  const std::string package = testing::tar_gz({{"parlova", '0', "new program", "", 0755}});
  testing::FakeHttpServer service;
  testing::FakeResponse download{200, package};
  download.piece_size = package.size() / 4 + 1;
  download.piece_delay = std::chrono::milliseconds(400);
  service.serve("/pkg", download);
  const Json manifest = {{"version", "9.9.0"},
                         {"notes", "Faster start."},
                         {"pub_date", "2026-03-01T10:00:00Z"},
                         {"url", service.url("/pkg")},
                         {"signature", key.release_signature(package, "9.9.0")}};
  service.serve("/v1/updates/linux/x86_64/" PARLOVA_VERSION, {200, to_json_text(manifest)});
  ::setenv("PARLOVA_API_BASE", (service.url("/")).c_str(), 1);

  App app;
  create_managed_states(app);
  auto& updates = app.state<UpdatesManager>();
  const fs::path install_dir = *platform::roaming_app_data_dir() / "installed-parlova";
  testing::write_file(install_dir / update_package::kInstallMarker, "");
  testing::write_file(install_dir / "parlova", "old program");
  updates.public_key = key.public_key();
  updates.install_dir = install_dir;
  updates.start_program = [](const fs::path& program, const std::vector<std::string>&) {
    std::printf("would start %s\n", program.c_str());
    std::fflush(stdout);
  };
  updates.end_process = [] {
    std::printf("installed, ending\n");
    std::fflush(stdout);
    // Time for the event streams to deliver "installing" before the process is gone.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(0);
  };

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
