// The watch on the sound server, against a private PulseAudio server that the test ends and
// starts again at the same socket, as a user or an update restarts theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_server_watch.h"
#include "platform/process.h"
#include "support/program.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

// One temporary directory holds the server's socket, home and configuration, so it shares nothing
// with the user's own server. The directory outlives single runs of the server: start() and stop()
// can alternate, and address() stays the same throughout.
class PrivateServer {
 public:
  PrivateServer() {
    // Leaving here keeps `dir_` empty, which usable() reports as false; start() dereferences the
    // same lookup, so check usable() before calling it.
    if (!platform::find_program("pulseaudio")) return;
    std::string tmpl = (fs::temp_directory_path() / "parlova-watch-XXXXXX").string();
    // mkdtemp replaces the six X's inside the string's own buffer, hence the writable data().
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }
  ~PrivateServer() {
    // The process object goes before its directory; left to member destruction, it would go after
    // the files had been removed.
    server_.reset();
    // With an error_code a failed removal is ignored instead of throwing out of a destructor,
    // which would end the test program.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool usable() const { return !dir_.empty(); }
  std::string address() const { return "unix:" + (dir_ / "runtime" / "native").string(); }
  void start() {
    // `-n` skips the default startup script, so the server loads just the two modules named here.
    // The socket path must match address(), and the negative idle time keeps the server up while
    // no client is connected.
    server_ = std::make_unique<testing::Program>(
        platform::find_program("pulseaudio")->string(),
        std::vector<std::string>{"-n", "--daemonize=no", "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
                                 "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-level=error",
                                 "--load=module-native-protocol-unix socket=" + (dir_ / "runtime" / "native").string() +
                                     " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=watch_sink"},
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "home").string()}});
  }
  void stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    // Waits for the exit, up to 10 seconds, before the object is dropped, so a following start()
    // can take the socket over.
    server_->wait(std::chrono::seconds(10));
    server_.reset();
  }

 private:
  fs::path dir_;
  std::unique_ptr<testing::Program> server_;
};

// get() hands out a copy made under the lock, so the test can compare it while the watch goes on
// appending.
struct Seen {
  std::mutex mutex;
  std::vector<bool> changes;
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return changes;
  }
};

template <class Condition>
bool eventually(Condition done, std::chrono::seconds cap = std::chrono::seconds(20)) {
  // The condition is tried before the clock is read, so one that already holds succeeds even with
  // a cap of zero.
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SoundServerWatch, SeesTheServerGoAndComeBackAtTheSameSocket) {
  PrivateServer server;
  if (!server.usable()) GTEST_SKIP() << "pulseaudio is needed for this test (Debian package pulseaudio)";
  const char* old = std::getenv("PULSE_SERVER");
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);

  Seen seen;
  {
    SoundServerWatch watch(
        [&](bool present) {
          std::lock_guard lock(seen.mutex);
          seen.changes.push_back(present);
        },
        std::chrono::milliseconds(100));
    // No server yet: said once, however often it looks again.
    ASSERT_TRUE(eventually([&] { return !seen.get().empty(); }));
    EXPECT_EQ(watch.present(), false);
    server.start();
    ASSERT_TRUE(eventually([&] { return seen.get().size() == 2; })) << seen.get().size();
    EXPECT_EQ(watch.present(), true);
    server.stop();
    ASSERT_TRUE(eventually([&] { return seen.get().size() == 3; }));
    server.start();
    ASSERT_TRUE(eventually([&] { return seen.get().size() == 4; }));
    EXPECT_EQ(seen.get(), (std::vector<bool>{false, true, false, true}));
    // The watch stops before the server does; in the other order the server's end could be
    // reported as a fifth change.
    watch.stop();
    server.stop();
  }
  // Nothing is reported once the watch has stopped.
  EXPECT_EQ(seen.get().size(), 4u);

  if (saved) ::setenv("PULSE_SERVER", saved->c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace parlova
