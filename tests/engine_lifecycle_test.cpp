// The engine's whole life against the fake engine program: discovery, installation from a
// loopback release server, start, adoption, models, warm-up, benchmark, runtime
// information, stop, and a program killed with SIGKILL taking its engine along.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "ai/engine/install.h"
#include "ai/engine/models.h"
#include "ai/engine/local_engine.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/temp_home.h"
#include "support/test_core.h"
#include "support/wav_file.h"
#include "util/sha256.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads to the end of the stream instead of asking for the size first, so it also works on /proc
// files, which report a size of zero. A file that cannot be opened gives an empty string and no
// error; pid_alive counts on that.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port nothing listens on (taken and given back at once).
std::uint16_t dead_port() {
  // The port number is read before the server object is destroyed, and the destructor runs before
  // the caller gets the value, so the port is closed again by the time it is used.
  testing::FakeHttpServer s;
  return s.port();
}

// Alive and not a zombie.
bool pid_alive(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie passes this test too,
  // which is why the state letter is read from /proc next.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces and brackets,
  // so the last ')' is the one to look for. In "12 (a) b) Z" it stands at index 8 and the state
  // letter at index 10. If the process vanished after the kill call, the text is empty, nothing is
  // found and the answer is false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls about every 20 ms until the process is gone or a zombie, and returns false once the limit
// has passed. The steady clock keeps the limit right when the wall clock is changed. A limit of
// zero returns false without looking.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pid_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One entry of a test archive. The defaults describe a plain file with mode 0644, so a name and a
// text are enough for the simple case; `content` is written for regular files alone and `link` for
// symbolic links alone.
struct Member {
  Member(std::string n, std::string c = "", mode_t t = AE_IFREG, int m = 0644, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), mode(m), link(std::move(l)) {}
  std::string name;
  std::string content;
  mode_t type;
  int mode;
  std::string link;
};

// A tar archive of `members`, compressed with gzip, or with zstd when `zstd` is set.
std::string make_tgz(const std::vector<Member>& members, bool zstd = false) {
  std::string out;
  archive* a = archive_write_new();
  if (zstd) {
    archive_write_add_filter_zstd(a);
  } else {
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_format_pax_restricted(a);
  // No zero padding after the compressed stream, as the release tools write it: a zstd
  // reader takes padding for a broken frame.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive hands over the compressed output block by block, and `out` collects it. Returning
  // the full count tells libarchive that the whole block was taken; a smaller one would make it
  // offer the rest again, and a negative one means failure.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  // Members are written in list order. The tests with chains of links depend on that, since they
  // place the same link once before and once after the one that uses it.
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    // A tar header states the size ahead of the data, so it must be set before
    // archive_write_header. Folders and links have no body and therefore size 0.
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing pushes the end of the archive and the compressor's remaining bytes through the
  // callback, so `out` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Gives each test its own home folder and engine object, and collects the events the engine emits.
// The engine options and environment variables belong to the whole process, so they are put back
// in TearDown. `home` is declared first, so it is created before the engine and removed after it.
struct EngineFixture : ::testing::Test {
  testing::TempHome home;
  LocalEngine engine;
  // A copy taken while the fixture is constructed, before SetUp changes anything, so TearDown can
  // restore the values this test found.
  EngineOptions saved = engine_options();
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  // Several threads may start the engine at once, as the concurrent start test does, so the list
  // is guarded by the mutex. The name arrives as a view and is copied into a string, because the
  // view need not outlive the call.
  EngineEvents emit = [this](std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  };
  std::vector<std::string> env_knobs;

  // Pointing the adoption port at a closed port keeps a real engine running on this machine from
  // being adopted in place of the fake one. Tests of adoption set their own port afterwards.
  void SetUp() override {
    engine_options().adopt_port = dead_port();
    engine_options().stop_grace = 3s;
  }
  // The engine is stopped while the test's own options, such as the grace period, still apply;
  // only then are the old ones restored. GoogleTest also runs this after a failed assertion or a
  // skip, so no engine or setting leaks into the next test.
  void TearDown() override {
    stop_engine(engine);
    engine_options() = saved;
    for (const auto& k : env_knobs) ::unsetenv(k.c_str());
  }

  // A process receives its environment when it starts, so this must come before the engine is
  // started; a running fake is changed with knobs() instead. The name is remembered for TearDown.
  void knob_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_knobs.push_back(name);
  }
  // Copies the fake engine over whatever is at `where`, creating the folders above it, and sets
  // the owner's execute bit so that it can be run.
  void install_fake(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(PARLOVA_FAKE_OLLAMA, where, fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::owner_all);
  }
  void install_fake() { install_fake(engine_runtime_dir() / "ollama"); }
  // Changes the behaviour of a fake engine that is already running. A failed assertion here ends
  // this helper, not the calling test, which carries on with the old settings.
  void knobs(std::uint16_t port, const Json& values) {
    auto r = engine::engine_request(port, "POST", "/fake/knobs", values, 5s);
    ASSERT_EQ(r.status, 200);
  }
  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(mutex);
    auto out = events;
    events.clear();
    return out;
  }
  // Turns the outcome of a call into a text that can be compared. A call that succeeds gives "(no
  // error)", so a missing failure shows up as a readable mismatch. Exceptions of other types are
  // not caught and fail the test by themselves.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const EngineError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// ---- discovery ----

TEST(EngineDiscovery, FindsTheExecutableBelowAFolder) {
  testing::TempHome home;
  const fs::path root = home.path() / "root";
  // Two near misses: the right name with an ending added and with a letter in front. Neither may
  // match, so the name has to be compared as a whole.
  testing::write_file(root / "a" / "ollama.bak", "x");
  testing::write_file(root / "a" / "xollama", "x");
  EXPECT_FALSE(find_engine_exe_in(root));
  fs::create_directory_symlink(root, root / "a" / "loop");  // a cycle must not trap the search
  EXPECT_FALSE(find_engine_exe_in(root));
  // The upper-case name two folders down must be found, so the search ignores case and goes deeper
  // than one level.
  testing::write_file(root / "b" / "c" / "OLLAMA", "x");
  EXPECT_EQ(find_engine_exe_in(root), root / "b" / "c" / "OLLAMA");
  EXPECT_FALSE(find_engine_exe_in(home.path() / "missing"));
}

TEST(EngineDiscovery, SystemInstallsInFixedFoldersThenAbsolutePathEntries) {
  testing::TempHome home;
  const fs::path d = home.path();
  testing::write_file(d / "p2" / "ollama", "x");
  testing::write_file(d / "p3" / "ollama", "x");
  // Four entries to go through in order: a relative one, a folder that does not exist, and two
  // that both hold an engine. The first search must pass over the first two and stop at p2 before
  // reaching p3.
  const std::string path = "relative:" + (d / "p1").string() + ":" + (d / "p2").string() + ":" + (d / "p3").string();
  EXPECT_EQ(search_system_engine({d / "none"}, path.c_str()), d / "p2" / "ollama");
  // PATH still leads to the engine in p2, so this second search shows that a fixed folder wins
  // over it.
  testing::write_file(d / "fixed" / "ollama", "x");
  EXPECT_EQ(search_system_engine({d / "fixed"}, path.c_str()), d / "fixed" / "ollama");
  EXPECT_FALSE(search_system_engine({}, nullptr));
  // A relative entry is never taken, even when it would resolve from the working folder.
  auto cwd = fs::current_path();
  fs::current_path(d);
  EXPECT_FALSE(search_system_engine({}, "p2"));
  // The working folder belongs to the whole process and currently lies in the temporary home, so
  // it is moved back before that home is deleted and other tests run.
  fs::current_path(cwd);
}

TEST_F(EngineFixture, ExecutablePathPrefersTheRuntimeCopy) {
  // With a system-wide engine present, the search would find that one and "notInstalled" could not
  // be reached, so the expectations below would not hold.
  if (find_system_engine()) GTEST_SKIP() << "a system-wide engine is installed here";
  EXPECT_FALSE(engine_exe_path());
  EXPECT_EQ(engine_status(engine), Json::parse(R"({"state":"notInstalled"})"));
  // Each file added from here on outranks the ones before it, which stay in place: first the
  // engine folder, then bin in the runtime folder, then the runtime folder itself. The files hold
  // just "x", since finding an engine does not run it.
  testing::write_file(engine_dir() / "ollama", "x");
  EXPECT_EQ(engine_exe_path(), engine_dir() / "ollama");
  testing::write_file(engine_runtime_dir() / "bin" / "ollama", "x");
  EXPECT_EQ(engine_exe_path(), engine_runtime_dir() / "bin" / "ollama");
  testing::write_file(engine_runtime_dir() / "ollama", "x");
  EXPECT_EQ(engine_exe_path(), engine_runtime_dir() / "ollama");
  EXPECT_EQ(engine_status(engine), Json::parse(R"({"state":"installed","models":[]})"));
  EXPECT_FALSE(engine_port(engine));
}

TEST_F(EngineFixture, StartingWithoutAnEngineFails) {
  if (find_system_engine()) GTEST_SKIP() << "a system-wide engine is installed here";
  EXPECT_EQ(error_of([&] { ensure_engine_running(engine, emit); }), "engine not installed");
  EXPECT_EQ(error_of([&] { warmup_model(engine, "qwen2.5:3b"); }), "engine not running");
  EXPECT_EQ(error_of([&] { runtime_info(engine, {}); }), "engine not running");
  stop_engine(engine);  // nothing running: still fine
}

// ---- installation ----

struct InstallFixture : EngineFixture {
  // Plays the release server on loopback, so an installation needs no outside network.
  testing::FakeHttpServer server;
  // The base SetUp runs first and prepares the shared options. Skipping in SetUp leaves out the
  // test body but still runs TearDown, which restores them.
  void SetUp() override {
    EngineFixture::SetUp();
    if (find_system_engine()) GTEST_SKIP() << "a system-wide engine is installed here";
    engine_options().download_base = server.url("/rel");
  }
  // Publishes an archive and a checksum listing for it; `digest` replaces the right SHA-256 when a
  // test wants a mismatch. The listing opens with a line for another file, so an installer that
  // took the first digest it saw would fail.
  void publish(const std::string& archive, std::optional<std::string> digest = std::nullopt) {
    server.serve("/rel/" + tgz_name(), {200, archive});
    server.serve("/rel/sha256sum.txt",
                 {200, "0000000000000000000000000000000000000000000000000000000000000000  ./other.tgz\n" +
                           digest.value_or(sha256_hex(archive)) + "  ./" + tgz_name() + "\n"});
  }
  // Release names contain the machine's architecture, so the expected name is built the same way
  // and the tests work on any architecture engine_arch() can name.
  static std::string tgz_name() { return "ollama-linux-" + engine_arch() + ".tgz"; }
  static std::string zst_name() { return "ollama-linux-" + engine_arch() + ".tar.zst"; }
  // True when a refused installation left the runtime folder empty and no engine can be found.
  // fs::is_empty throws for a missing path, so the runtime folder itself must exist. The last
  // condition also relies on the fixture having skipped machines with a system-wide engine.
  bool nothing_installed() {
    const auto runtime = engine_runtime_dir();
    return fs::is_empty(runtime) && fs::is_empty(runtime.parent_path() / "runtime") &&
           !fs::exists(runtime / "bin") && !engine_exe_path();
  }
};

TEST_F(InstallFixture, DownloadsChecksAndUnpacksTheRelease) {
  const std::string fake = read_all(PARLOVA_FAKE_OLLAMA);
  publish(make_tgz({{"bin", "", AE_IFDIR, 0755},
                    {"bin/ollama", fake, AE_IFREG, 0755},
                    {"lib/ollama/libggml.so.1", "lib", AE_IFREG, 0644},
                    {"lib/ollama/libggml.so", "", AE_IFLNK, 0777, "libggml.so.1"}}));
  install_engine(engine, emit);
  const auto runtime = engine_runtime_dir();
  EXPECT_EQ(engine_exe_path(), runtime / "bin" / "ollama");
  EXPECT_EQ(read_all(runtime / "bin" / "ollama"), fake);
  // The archive gives the file mode 0755, and the execute bit must survive unpacking or the engine
  // could not be started at the end of this test.
  EXPECT_NE(fs::status(runtime / "bin" / "ollama").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::read_symlink(runtime / "lib" / "ollama" / "libggml.so"), "libggml.so.1");
  EXPECT_FALSE(fs::exists(runtime / "ollama.tgz.partial"));
  EXPECT_FALSE(fs::exists(engine_dir() / "ollama.tgz.partial"));
  // Staging folders have names that begin with a dot, so no such name may remain. rfind(".", 0)
  // looks at position 0 alone: it gives 0 for ".x" and npos for "runtime".
  for (const auto& item : fs::directory_iterator(engine_dir()))
    EXPECT_EQ(item.path().filename().string().rfind(".", 0), std::string::npos) << item.path();

  auto ev = take_events();
  // The number of progress reports during the download is not fixed, so the test checks the first
  // event and the last two. At least three are needed for these to be separate events.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().second["label"], "downloading tgz");
  EXPECT_EQ(ev[ev.size() - 2].second["label"], "extrayendo");
  EXPECT_EQ(ev.back().second, Json::parse(R"({"kind":"engine","label":"done","downloaded":1,"total":1})"));
  for (const auto& [name, payload] : ev) EXPECT_EQ(name, "engine:progress");

  // Installed: a second call asks nothing.
  install_engine(engine, emit);
  EXPECT_EQ(server.hits("/rel/sha256sum.txt"), 1);
  EXPECT_TRUE(take_events().empty());

  // The unpacked engine runs.
  auto port = ensure_engine_running(engine, emit);
  EXPECT_TRUE(engine_answers(port, 2s));
}

TEST_F(InstallFixture, RefusesAWrongDigestBeforeUnpacking) {
  // Sixty-four times 'a' is a well-formed digest, so the listing is accepted and the failure comes
  // from comparing it with the digest of the download.
  publish(make_tgz({{"bin/ollama", "x", AE_IFREG, 0755}}), std::string(64, 'a'));
  const std::string error = error_of([&] { install_engine(engine, emit); });
  // rfind with position 0 asks whether the text starts with the given one. The digest after "got"
  // follows from the archive's bytes, so it is left out of the comparison.
  EXPECT_EQ(error.rfind("Wrong SHA-256 for the engine: expected " + std::string(64, 'a') + ", got ", 0), 0u) << error;
  EXPECT_TRUE(nothing_installed());
  // No event may carry the unpacking label, which shows that the digest was checked before any
  // unpacking was announced.
  for (const auto& [name, payload] : take_events()) EXPECT_NE(payload["label"], "extrayendo");
}

TEST_F(InstallFixture, RefusesMembersThatLeaveTheFolder) {
  // Each archive contains a member named ollama, so a refusal cannot be put down to a missing
  // executable. In the third, "../../../outside" starts in lib: the first step reaches the root of
  // the archive and the next two leave it. In the fifth, lib points to the parent folder, so
  // lib/ollama would be written outside although its name looks harmless.
  const std::vector<std::vector<Member>> archives = {
      {{"bin/ollama", "x", AE_IFREG, 0755}, {"../escaped", "x"}},
      {{"bin/ollama", "x", AE_IFREG, 0755}, {"/abs/file", "x"}},
      {{"bin/ollama", "x", AE_IFREG, 0755}, {"lib/out", "", AE_IFLNK, 0777, "../../../outside"}},
      {{"bin/ollama", "x", AE_IFREG, 0755}, {"lib/abs", "", AE_IFLNK, 0777, "/etc/passwd"}},
      {{"lib", "", AE_IFLNK, 0777, ".."}, {"lib/ollama", "x", AE_IFREG, 0755}},
      // A chain of links: each text stays inside, but a/b/s is a itself, so the ".." after
      // it climbs one folder higher than the text says.
      {{"a/b", "", AE_IFDIR, 0755}, {"a/b/s", "", AE_IFLNK, 0777, "../../a"},
       {"ollama", "", AE_IFLNK, 0777, "a/b/s/../../evil"}},
      // The same with the link that bends the path unpacked after the one that uses it.
      {{"a/b", "", AE_IFDIR, 0755}, {"ollama", "", AE_IFLNK, 0777, "a/b/s/../../evil"},
       {"a/b/s", "", AE_IFLNK, 0777, "../../a"}},
      // Two links that name each other.
      {{"bin/ollama", "x", AE_IFREG, 0755}, {"p", "", AE_IFLNK, 0777, "q/x"}, {"q", "", AE_IFLNK, 0777, "p/x"}},
  };
  // What the chains would reach: a program beside the engine folder.
  fs::create_directories(engine_dir());
  // With a real file at the end of the chain, a link that slipped through would resolve and could
  // be found as an engine. Without it the link would dangle, and the check for an installed engine
  // could miss it.
  std::ofstream(engine_dir() / "evil") << "#!/bin/sh\n";
  for (const auto& members : archives) {
    publish(make_tgz(members));
    EXPECT_EQ(error_of([&] { install_engine(engine, emit); }), "unsafe path in Ollama tgz") << members.back().name;
    EXPECT_TRUE(nothing_installed()) << members.back().name;
    EXPECT_FALSE(fs::exists(home.path() / "data" / "parlova" / "escaped"));
  }
}

// Every moment a kill can land in leaves either no engine or a whole one; start-up sweeps
// what the installation left, and a new installation then completes.
TEST_F(InstallFixture, AKilledInstallationLeavesNoHalfEngine) {
  const std::string fake = read_all(PARLOVA_FAKE_OLLAMA);
  // Creates the folders and the file and makes it executable for the owner. The stream is a
  // temporary, closed at the end of its statement, so the text is on file before the permissions
  // are set.
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
  };
  // One moment at which an installation could be killed. `leave` builds the files that such a kill
  // would leave behind, so no process has to be killed at an exact time; `state` is expected both
  // before and after the sweep.
  struct Case {
    const char* moment;
    std::function<void(const fs::path& engine)> leave;
    const char* state;  // engine_status before the sweep
  };
  const std::vector<Case> cases = {
      {"downloading", [&](const fs::path& e) { write(e / "ollama.tgz.partial", "half an archive"); }, "notInstalled"},
      {"unpacking",
       [&](const fs::path& e) {
         write(e / ".runtime-staging-0123456789abcdef" / "bin" / "ollama", fake);
         write(e / "ollama.tgz.partial", "the whole archive");
       },
       "notInstalled"},
      {"swapped in, old content not yet removed",
       [&](const fs::path& e) {
         write(e / "runtime" / "bin" / "ollama", fake);
         write(e / ".runtime-staging-0123456789abcdef" / "old", "old content");
       },
       "installed"},
      {"moved aside by the two-rename swap", [&](const fs::path& e) { write(e / ".runtime.old-AbC123" / "bin" / "ollama", fake); },
       "notInstalled"},
      {"an earlier version unpacking",
       [&](const fs::path& e) {
         write(e / ".unpack-0123456789abcdef" / "bin" / "ollama", fake);
         write(e / "runtime" / "ollama.tgz.partial", "half");
       },
       "notInstalled"},
  };
  for (const auto& c : cases) {
    // This local path hides the fixture's member of the same name, which is why the engine object
    // is written as this->engine below.
    const fs::path engine = engine_dir();
    // Each case starts from an empty engine folder, so an engine installed by the previous case
    // cannot affect it.
    fs::remove_all(engine);
    fs::create_directories(engine);
    c.leave(engine);
    EXPECT_EQ(engine_status(this->engine)["state"], c.state) << c.moment;

    sweep_engine_leftovers();
    std::vector<std::string> left;
    // Lists files and links but not folders, so empty folders left by the sweep do not count as
    // leftovers.
    for (const auto& item : fs::recursive_directory_iterator(engine))
      if (!item.is_directory()) left.push_back(item.path().lexically_relative(engine).string());
    // `state` is a C string, so it is turned into a std::string to compare the text and not the
    // pointer. An engine that was moved aside whole is still expected to be swept away, not put
    // back.
    const auto expected = std::string(c.state) == "installed" ? std::vector<std::string>{"runtime/bin/ollama"}
                                                              : std::vector<std::string>{};
    EXPECT_EQ(left, expected) << c.moment;
    // The sweep must not change the answer: an installed engine stays, and leftovers do not turn
    // into one.
    EXPECT_EQ(engine_status(this->engine)["state"], c.state) << c.moment;

    // An installed engine makes install_engine return without downloading, so a new installation
    // proves something only for the cases that have none.
    if (std::string(c.state) != "installed") {
      publish(make_tgz({{"bin/ollama", fake, AE_IFREG, 0755}}));
      install_engine(this->engine, emit);
      EXPECT_EQ(engine_exe_path(), engine_dir() / "runtime" / "bin" / "ollama") << c.moment;
      EXPECT_EQ(read_all(engine_dir() / "runtime" / "bin" / "ollama"), fake) << c.moment;
    }
  }
}

TEST_F(InstallFixture, ReportsBrokenReleases) {
  server.serve("/rel/sha256sum.txt", {404, "no"});
  EXPECT_EQ(error_of([&] { install_engine(engine, emit); }).rfind("checksum: 404", 0), 0u);
  // The listing is built from this very text, so the digest matches and the failure comes from
  // reading it as an archive. In the same way, the README archive below is valid and fails only
  // when the executable is looked for.
  publish("this is not an archive");
  EXPECT_EQ(error_of([&] { install_engine(engine, emit); }).rfind("read tgz: ", 0), 0u);
  publish(make_tgz({{"README", "no engine here"}}));
  EXPECT_EQ(error_of([&] { install_engine(engine, emit); }), "the Ollama executable was not found inside the archive");
  engine_options().download_base = "http://example.org/rel";
  EXPECT_EQ(error_of([&] { install_engine(engine, emit); }).rfind("download init: ", 0), 0u);
  EXPECT_FALSE(engine_exe_path());
}

// The newest release, found through the releases page's latest-release redirect, in each
// form a release may take: gzip only (older releases), zstd only (newer ones), or both.
TEST_F(InstallFixture, InstallsTheNewestReleaseInTheFormItOffers) {
  const std::string fake = read_all(PARLOVA_FAKE_OLLAMA);
  const std::string tgz = make_tgz({{"bin/ollama", fake, AE_IFREG, 0755}});
  const std::string zst = make_tgz({{"bin/ollama", fake, AE_IFREG, 0755}}, true);
  ASSERT_EQ(zst.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // a zstd frame
  // One form of release and what the installer should do with it. Without `zst_digest` the listing
  // gets the right digest; a null `fetched` means that the installation must be refused.
  struct Case {
    const char* form;
    bool offer_tgz, offer_zst;
    std::optional<std::string> zst_digest;  // what the checksum file says of the .tar.zst
    const char* fetched;                    // "tgz", "tar.zst", or nothing for a refusal
  };
  const std::vector<Case> cases = {
      {"gzip only", true, false, std::nullopt, "tgz"},
      {"zstd only", false, true, std::nullopt, "tar.zst"},
      {"both", true, true, std::nullopt, "tar.zst"},
      {"a wrong checksum", false, true, std::string(64, 'b'), nullptr},
  };
  engine_options().download_base = "";
  // This base ends in a slash, while the test of failed lookups gives one without it. The same
  // paths below the base are served in both, so the installer has to join either form correctly.
  engine_options().releases_base = server.url("/ollama/releases/");
  int tag = 0;
  for (const auto& c : cases) {
    // An engine left from the previous case would make install_engine return at once, and nothing
    // would be fetched.
    fs::remove_all(engine_dir());
    // A new release each time: the redirect, not a version in the program, says which.
    const std::string folder = "/ollama/releases/download/v0." + std::to_string(++tag) + ".0";
    server.redirect("/ollama/releases/latest", server.url("/ollama/releases/tag/v0." + std::to_string(tag) + ".0"));
    // A near miss placed first: the name begins like this machine's archive but carries "-rocm"
    // before the ending, so it must not be picked.
    std::string listing = std::string(64, '0') + "  ./ollama-linux-" + engine_arch() + "-rocm.tgz\n";
    if (c.offer_tgz) {
      server.serve(folder + "/" + tgz_name(), {200, tgz});
      listing += sha256_hex(tgz) + "  ./" + tgz_name() + "\n";
    }
    if (c.offer_zst) {
      server.serve(folder + "/" + zst_name(), {200, zst});
      listing += c.zst_digest.value_or(sha256_hex(zst)) + "  ./" + zst_name() + "\n";
    }
    server.serve(folder + "/sha256sum.txt", {200, listing});

    // A refused case ends here. Its events are dropped, so that the first event seen by the next
    // case would be that case's own.
    if (!c.fetched) {
      const std::string error = error_of([&] { install_engine(engine, emit); });
      EXPECT_EQ(error.rfind("Wrong SHA-256 for the engine: expected " + std::string(64, 'b') + ", got ", 0), 0u) << error;
      EXPECT_TRUE(nothing_installed()) << c.form;
      take_events();
      continue;
    }
    install_engine(engine, emit);
    EXPECT_EQ(read_all(engine_runtime_dir() / "bin" / "ollama"), fake) << c.form;
    // Hits are counted by path, and the path contains the release's tag, so the counts start at
    // zero in each case. When both forms are offered, the expected counts are 0 for the .tgz and 1
    // for the .tar.zst, so the unused form is not downloaded either.
    EXPECT_EQ(server.hits(folder + "/" + tgz_name()), std::string(c.fetched) == "tgz" ? 1 : 0) << c.form;
    EXPECT_EQ(server.hits(folder + "/" + zst_name()), std::string(c.fetched) == "tar.zst" ? 1 : 0) << c.form;
    auto ev = take_events();
    ASSERT_FALSE(ev.empty()) << c.form;
    EXPECT_EQ(ev.front().second["label"], std::string("downloading ") + c.fetched) << c.form;
    EXPECT_EQ(ev.back().second["label"], "done") << c.form;
  }
}

TEST_F(InstallFixture, SaysWhenTheNewestReleaseCannotBeFound) {
  engine_options().download_base = "";
  engine_options().releases_base = server.url("/releases");
  // One way in which finding the release fails. The cases share a server and run in order, each
  // replacing the previous answer for /releases/latest.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"no redirect", [&] { server.serve("/releases/latest", {200, "<html>"}); }, "latest release: "},
      {"a redirect elsewhere", [&] { server.redirect("/releases/latest", server.url("/releases")); }, "latest release: "},
      {"a tag that climbs", [&] { server.redirect("/releases/latest", "/releases/tag/.."); }, "latest release: "},
      {"no archive for this machine",
       [&] {
         // The release exists, but its listing holds two near misses: an archive for another
         // platform, and this machine's archive name with ".sig" added.
         server.redirect("/releases/latest", "/releases/tag/v1.0.0");
         server.serve("/releases/download/v1.0.0/sha256sum.txt",
                      {200, std::string(64, 'a') + "  ./ollama-darwin.tgz\n" + std::string(64, 'a') + "  ./" +
                                tgz_name() + ".sig\n"});
       },
       "no archive: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::string error = error_of([&] { install_engine(engine, emit); });
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.what << ": " << error;
    EXPECT_TRUE(nothing_installed()) << c.what;
  }
  // Nothing listens on this port, so the request itself fails. That is reported with another
  // prefix than an answer that names no usable release.
  engine_options().releases_base = "http://127.0.0.1:" + std::to_string(dead_port()) + "/releases";
  EXPECT_EQ(error_of([&] { install_engine(engine, emit); }).rfind("download init: ", 0), 0u);
}

TEST(EngineInstall, ReleaseTags) {
  // An empty result means that no usable tag was found. The query and the fragment are cut off, so
  // "v0.13.0-rc1?from=latest#top" gives "v0.13.0-rc1". Since the tag becomes part of a download
  // path, further slashes, ".." and percent escapes are refused, not cleaned up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/ollama/ollama/releases/tag/v0.12.6", "v0.12.6"},
      {"/ollama/ollama/releases/tag/v0.13.0-rc1?from=latest#top", "v0.13.0-rc1"},
      {"https://github.com/ollama/ollama/releases", ""},
      {"https://github.com/ollama/ollama/releases/tag/", ""},
      {"https://github.com/ollama/ollama/releases/tag/v1/../../x", ""},
      {"https://github.com/ollama/ollama/releases/tag/..", ""},
      {"https://github.com/ollama/ollama/releases/tag/v1%2F..", ""},
  };
  for (const auto& [location, tag] : cases) EXPECT_EQ(release_tag_from(location), tag) << location;
}

TEST(EngineInstall, PicksThisMachinesArchiveFromTheListing) {
  // `b` is written in upper case and expected back in lower case, so the digest has to be
  // normalised before it can be compared with a computed one.
  const std::string a(64, 'a'), b(64, 'B');
  const std::string tgz = "ollama-linux-" + engine_arch() + ".tgz", zst = "ollama-linux-" + engine_arch() + ".tar.zst";
  // Turns the optional result into one text, "name digest" or "none", so that each case needs a
  // single comparison.
  auto picked = [](const std::string& listing) {
    auto p = pick_engine_archive(listing);
    return p ? p->name + " " + p->digest : std::string("none");
  };
  EXPECT_EQ(picked(a + "  ./" + tgz + "\n"), tgz + " " + a);
  // The .tar.zst wins although it is listed second, so the choice goes by form and not by
  // position.
  EXPECT_EQ(picked(a + "  ./" + tgz + "\n" + b + "  ./" + zst + "\n"), zst + " " + std::string(64, 'b'));
  EXPECT_EQ(picked(a + "  ./ollama-linux-" + engine_arch() + "-rocm.tgz\n"), "none");
  EXPECT_EQ(picked(""), "none");
}

TEST(EngineInstall, ChecksumListing) {
  const std::string hex(64, 'F');
  // The four lines cover the text form with two spaces and "./", the binary form with an asterisk
  // and a Windows line end, a longer name that merely begins with the wanted one, and a digest of
  // 3 characters instead of 64. The last two must give an empty result.
  EXPECT_EQ(checksum_for(hex + "  ./ollama-linux-amd64.tgz\n", "ollama-linux-amd64.tgz"), std::string(64, 'f'));
  EXPECT_EQ(checksum_for(hex + " *ollama-linux-amd64.tgz\r\n", "ollama-linux-amd64.tgz"), std::string(64, 'f'));
  EXPECT_EQ(checksum_for(hex + "  ./ollama-linux-amd64.tgz.extra\n", "ollama-linux-amd64.tgz"), "");
  EXPECT_EQ(checksum_for("abc  ollama-linux-amd64.tgz\n", "ollama-linux-amd64.tgz"), "");
}

// ---- the process ----

TEST_F(EngineFixture, StartsOneChildForConcurrentStartsAndStopsItsGroup) {
  install_fake();
  knob_env("FAKE_OLLAMA_RUNNER", "true");
  // The vector has its full size before the threads start, so its elements stay where they are and
  // each thread writes to its own one.
  std::vector<std::uint16_t> ports(4);
  std::vector<std::thread> threads;
  for (auto& p : ports) threads.emplace_back([&] { p = ensure_engine_running(engine, emit); });
  for (auto& t : threads) t.join();
  for (auto p : ports) EXPECT_EQ(p, ports[0]);
  auto ev = take_events();
  // Four callers but a single "running" event: one call started the engine and the others got the
  // port of that same engine.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::pair<std::string, Json>{"engine:status", "running"}));

  pid_t child = 0;
  {
    // The lock is held only inside this block, so it is released before the status and stop calls
    // below work with the same engine.
    auto lock = engine.process.lock();
    ASSERT_TRUE((*lock)->child);
    child = (*lock)->child->pid();
    EXPECT_EQ((*lock)->pid, child);
  }
  // With the runner knob set, the fake starts a second process and writes its pid to this file in
  // the models folder.
  const pid_t runner = std::stoi(read_all(engine_models_dir() / "runner.pid"));
  EXPECT_EQ(::getpgid(runner), child);  // the engine leads its own group
  auto status = engine_status(engine);
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["port"], ports[0]);

  stop_engine(engine);
  EXPECT_TRUE(wait_gone(child));
  // The runner is a child of the engine, not of this process, so its end shows that stopping
  // reached the whole process group.
  EXPECT_TRUE(wait_gone(runner));
  EXPECT_FALSE(engine_port(engine));
  EXPECT_EQ(engine_status(engine)["state"], "installed");
}

TEST_F(EngineFixture, ADeadChildIsReplacedOnANewPort) {
  install_fake();
  // The fake ends by itself after 1.5 s: late enough for the start to succeed first, so what
  // follows is the loss of a running engine and not a failed start.
  knob_env("FAKE_OLLAMA_EXIT_AFTER_MS", "1500");
  ensure_engine_running(engine, emit);
  pid_t pid = (*engine.process.lock())->child->pid();
  // The dead child may remain a zombie until its parent collects it; wait_gone counts that as
  // gone, so this does not depend on when that happens.
  ASSERT_TRUE(wait_gone(pid));
  ::unsetenv("FAKE_OLLAMA_EXIT_AFTER_MS");
  // The status sees it, so that the panel offers a start instead of a dead port.
  const auto died = Json::parse(R"({"state":"installed","models":[],"stoppedUnexpectedly":true})");
  EXPECT_EQ(engine_status(engine), died);
  // Asked a second time on purpose: reading the status must not use up the note that the engine
  // stopped unexpectedly.
  EXPECT_EQ(engine_status(engine), died);
  const auto second = ensure_engine_running(engine, emit);
  EXPECT_NE((*engine.process.lock())->child->pid(), pid);
  EXPECT_TRUE(engine_answers(second, 2s));
  auto status = engine_status(engine);
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["startedByParlova"], true);
}

TEST_F(EngineFixture, AnEngineThatNeverAnswersIsEnded) {
  install_fake();
  knob_env("FAKE_OLLAMA_TAGS_STATUS", "503");
  // Three attempts keep the wait short. The fake runs but answers the model list with 503, so it
  // stays unready until the attempts are used up.
  engine_options().ready_attempts = 3;
  EXPECT_EQ(error_of([&] { ensure_engine_running(engine, emit); }), "engine did not become ready in 15 s");
  EXPECT_FALSE(engine_port(engine));
  // No engine process of ours is left behind.
  const auto runtime = fs::canonical(engine_runtime_dir()).string();
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // /proc also has entries that are not processes, and the links of other users' processes may
    // be unreadable. Both set `ec` and are skipped, so only numeric names get as far as std::stoi.
    // Comparing the start of the path is enough, since the link names the full path of the
    // executable.
    auto exe = fs::read_symlink(p.path() / "exe", ec).string();
    if (!ec && exe.rfind(runtime, 0) == 0) {
      const pid_t pid = std::stoi(p.path().filename().string());
      EXPECT_TRUE(wait_gone(pid, 3s)) << exe;
    }
  }
}

TEST_F(EngineFixture, AdoptsOnlyAServerThatAnswersAsTheEngine) {
  // Something else answering /api/tags on the usual port is not the engine.
  testing::FakeHttpServer impostor;
  // The reply is a valid, empty model list, but nothing is served at /api/version, so a good
  // answer to /api/tags must not be enough for adoption.
  impostor.serve("/api/tags", {200, R"({"models":[]})"});
  engine_options().adopt_port = impostor.port();
  install_fake();
  const auto started = ensure_engine_running(engine, emit);
  EXPECT_NE(started, impostor.port());
  EXPECT_TRUE((*engine.process.lock())->child);
  // Ends the engine started in the first half and drops its events, so that the second half sees
  // just the adoption.
  stop_engine(engine);
  take_events();

  // A real one is adopted, left running by stop, and its models are listed.
  const std::uint16_t port = dead_port();
  testing::Program other(PARLOVA_FAKE_OLLAMA, {"serve"},
                         {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                          {"OLLAMA_MODELS", (home.path() / "data").string()}});
  // line() supplies the fake's first output line. Waiting for "listening" means the port is open
  // before the adoption is tried.
  ASSERT_NE(other.line().find("listening"), std::string::npos);
  engine_options().adopt_port = port;
  EXPECT_EQ(ensure_engine_running(engine, emit), port);
  // No child is recorded for an adopted engine. That is what separates it from one started here,
  // and stopping leaves its process alone.
  EXPECT_FALSE((*engine.process.lock())->child);
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"engine:status", "adopted"}}));
  EXPECT_EQ(engine_status(engine), Json::parse(R"({"state":"running","port":)" + std::to_string(port) +
                                               R"(,"model":null,"models":[],"startedByParlova":false})"));
  stop_engine(engine);
  EXPECT_TRUE(engine_answers(port, 2s));

  // Once the user's engine has ended, the status says what is installed here, with no word
  // of an engine of ours that ended.
  ASSERT_EQ(ensure_engine_running(engine, emit), port);
  // The kill is followed by a wait, so the process has ended and its port is closed before the
  // status is asked.
  other.signal(SIGKILL);
  other.wait();
  EXPECT_EQ(engine_status(engine), Json::parse(R"({"state":"installed","models":[]})"));
  EXPECT_FALSE(engine_port(engine));
}

// Stop on an engine the user runs: its models leave memory, its process stays, and the next
// look at the status finds it running again, still not ours.
TEST_F(EngineFixture, StopUnloadsAUserEngineAndLeavesItRunning) {
  const std::uint16_t port = dead_port();
  testing::Program other(PARLOVA_FAKE_OLLAMA, {"serve"},
                         {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                          {"OLLAMA_MODELS", (home.path() / "user-models").string()}});
  ASSERT_NE(other.line().find("listening"), std::string::npos);
  // Names the models held in memory, as /api/ps reports them, which is a different list from the
  // models installed on disk.
  auto loaded = [&] {
    return engine::decode_ps_names(engine::engine_request(port, "GET", "/api/ps", std::nullopt, 5s).body);
  };
  // The models are pulled straight from the user's engine and not through pull_model, so the
  // LocalEngine object knows nothing of them yet.
  for (const char* model : {"qwen2.5:3b", "llama3.2:1b"}) {
    ASSERT_EQ(engine::engine_request(port, "POST", "/api/pull", Json{{"model", model}, {"stream", false}}, 10s).status, 200);
  }
  ASSERT_EQ(engine::engine_request(port, "POST", "/api/generate",
                                   Json{{"model", "qwen2.5:3b"}, {"prompt", "hi"}, {"stream", false}}, 10s)
                .status,
            200);
  // Two models are installed but only the one asked to generate is in memory, so the empty list
  // after the stop shows an unloading and not a deletion.
  ASSERT_EQ(loaded(), std::vector<std::string>{"qwen2.5:3b"});

  engine_options().adopt_port = port;
  ASSERT_EQ(ensure_engine_running(engine, emit), port);
  // Sets an active model so that the null in the last status shows that stopping cleared it.
  set_active_model(engine, "qwen2.5:3b");
  stop_engine(engine);

  EXPECT_TRUE(loaded().empty());
  EXPECT_TRUE(pid_alive(other.pid()));
  EXPECT_TRUE(engine_answers(port, 2s));
  // This must come before the status call below, which finds the user's engine on the adoption
  // port and records it again.
  EXPECT_FALSE(engine_port(engine));
  EXPECT_EQ(engine_status(engine),
            Json::parse(R"({"state":"running","port":)" + std::to_string(port) +
                        R"(,"model":null,"models":["qwen2.5:3b","llama3.2:1b"],"startedByParlova":false})"));
}

TEST_F(EngineFixture, AUserEngineThatIsSlowToAnswerIsKept) {
  // Busy loading a model, say: it takes the connection but the answer is late.
  testing::FakeHttpServer busy;
  testing::FakeResponse late{200, R"({"version":"0.5.7"})"};
  // Holds the reply back before the first byte of its body until release() is called.
  late.pause_after = 0;
  busy.serve("/api/version", late);
  install_fake();
  // Puts the port in by hand, as if this engine had been adopted earlier, and leaves the child
  // empty. The lock lives only for this statement and is free again for the call below. The fake
  // is installed as well, so starting an engine of our own would be possible and keeping this one
  // is a real choice.
  if (auto lock = engine.process.lock()) (*lock)->port = busy.port();
  EXPECT_EQ(ensure_engine_running(engine, emit), busy.port());
  EXPECT_FALSE((*engine.process.lock())->child);
  // Keeping an engine that is already known is no change, so no event is expected.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(engine_status(engine)["startedByParlova"], false);
  // Lets the held reply go on before the server is destroyed at the end of the test.
  busy.release();
}

// ---- models ----

struct RunningEngine : EngineFixture {
  std::uint16_t port = 0;
  // The fake has to be in place before the start. The event of the start is then dropped, so tests
  // see only the events they cause.
  void SetUp() override {
    EngineFixture::SetUp();
    install_fake();
    port = ensure_engine_running(engine, emit);
    take_events();
  }
};

TEST_F(RunningEngine, PullsWithProgressAndChecksTheExactTag) {
  pull_model(engine, "qwen2.5:3b", emit);
  auto ev = take_events();
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev[0].second, Json::parse(R"({"kind":"model","label":"pulling manifest","downloaded":0,"total":0})"));
  EXPECT_EQ(ev[2].second["downloaded"], 1000000);
  EXPECT_EQ(ev[2].second["total"], 3000000);
  EXPECT_EQ(ev.back().second, Json::parse(R"({"kind":"model","label":"instalado","downloaded":1,"total":1})"));
  EXPECT_EQ((*engine.process.lock())->active_model, "qwen2.5:3b");
  EXPECT_EQ(probe_engine_models(port), std::vector<std::string>{"qwen2.5:3b"});

  // Another tag of the same family does not count as the one asked for.
  knobs(port, {{"pull_installs", "llama3.2:1b"}});
  // The fake reports success but installs llama3.2:1b, so pull_model has to look at the installed
  // list and not trust the last status line. The failed pull must leave the active model as it
  // was.
  EXPECT_EQ(error_of([&] { pull_model(engine, "llama3.2:3b", emit); }),
            "pull finished but the model does not appear installed (last status: success)");
  EXPECT_EQ((*engine.process.lock())->active_model, "qwen2.5:3b");
  // A bare name means ":latest".
  knobs(port, {{"pull_installs", nullptr}});
  pull_model(engine, "llama3.2", emit);
  auto installed = installed_models(engine, emit);
  // The three are qwen2.5:3b, the llama3.2:1b that the failed pull brought in, and llama3.2:latest
  // from the bare name.
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[2]["name"], "llama3.2:latest");
  EXPECT_EQ(installed[0]["sizeBytes"], 3000000);
  EXPECT_TRUE(installed[0]["modifiedAt"].is_string());
}

TEST_F(RunningEngine, PullFailures) {
  struct Case {
    Json knobs;
    std::string model;
    std::string error;
  } cases[] = {
      {{{"pull_error", "disk full"}}, "qwen2.5:3b", "ollama: disk full"},
      {{{"pull_status", 500}}, "qwen2.5:3b",
       R"(pull http 500 Internal Server Error: {"error":"pull refused by the fake"})"},
      {{{"pull_cut", true}}, "qwen2.5:3b", "chunk: "},
      {{{"pull_end_early", true}}, "qwen2.5:3b",
       "chunk: the download stream ended before the engine reported success (last status: writing manifest)"},
      {Json::object(), "missing:1b", "ollama: pull model manifest: file does not exist"},
      {Json::object(), "bad name!", "invalid model name"},
  };
  // Knobs stay set in the running fake, so the ones used here are cleared before each case sets
  // its own. "pull_cut" breaks the transfer and the HTTP client reports it; with "pull_end_early"
  // the stream ends in order but without a success line, which pull_model has to notice by itself.
  for (const auto& c : cases) {
    knobs(port, {{"pull_error", nullptr}, {"pull_status", nullptr}, {"pull_cut", nullptr}, {"pull_end_early", nullptr}});
    knobs(port, c.knobs);
    const std::string error = error_of([&] { pull_model(engine, c.model, emit); });
    // A cut stream's wording after the prefix is the HTTP client's.
    if (c.error == "chunk: ") EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    else EXPECT_EQ(error, c.error);
    // No case succeeds, so no model may have become active, not even after a pull that reported
    // some progress.
    EXPECT_FALSE((*engine.process.lock())->active_model);
  }
  for (const auto& [name, payload] : take_events()) EXPECT_NE(payload["label"], "instalado");
}

TEST_F(RunningEngine, MalformedLinesAreSkipped) {
  knobs(port, {{"malformed", true}});
  pull_model(engine, "qwen2.5:3b", emit);
  auto r = benchmark_model(engine, "qwen2.5:3b", emit);
  // The count is the same 7 as in the benchmark without malformed lines, so skipping them loses no
  // valid token.
  EXPECT_EQ(r.token_count, 7u);
}

TEST_F(RunningEngine, WarmsUpBenchmarksAndReportsPlacement) {
  pull_model(engine, "qwen2.5:3b", emit);
  // A different active model is set first, so the check after the warm-up shows that the warm-up
  // itself made qwen2.5:3b active.
  set_active_model(engine, "other");
  // The model is installed but not yet loaded, so there is no placement to report; after the
  // warm-up the same call gives "gpu".
  EXPECT_EQ(runtime_info(engine, {})["gpuMode"], "idle");
  warmup_model(engine, "qwen2.5:3b");
  EXPECT_EQ((*engine.process.lock())->active_model, "qwen2.5:3b");
  SystemInfo sys;
  sys.vram_mb = 8192;
  sys.vram_available_mb = 6144;
  auto info = runtime_info(engine, sys);
  EXPECT_EQ(info["model"], "qwen2.5:3b");
  EXPECT_EQ(info["gpuMode"], "gpu");
  EXPECT_EQ(info["port"], port);
  // Tells the fake to report half of the model in video memory, so it is neither fully there nor
  // fully outside it, which gives "partial".
  knobs(port, {{"vram_percent", 50}});
  EXPECT_EQ(runtime_info(engine, sys)["gpuMode"], "partial");

  auto r = benchmark_model(engine, "qwen2.5:3b", emit);
  EXPECT_EQ(r.output, "- Our onboarding takes days.\n- Support is local.");
  EXPECT_EQ(r.token_count, 7u);
  EXPECT_LE(r.first_token_ms, r.total_ms);
  auto j = r.to_json();
  EXPECT_EQ(j.begin().key(), "model");
  EXPECT_TRUE(j["tokensPerSec"].is_number());

  // With thinking switched on, the output must still be the same two lines, so the model's
  // reasoning is kept out of the benchmark's text.
  knobs(port, {{"thinking", true}});
  EXPECT_EQ(benchmark_model(engine, "qwen2.5:3b", emit).output, "- Our onboarding takes days.\n- Support is local.");
}

TEST_F(RunningEngine, BenchmarkAndWarmupFailures) {
  pull_model(engine, "qwen2.5:3b", emit);
  // This model is not installed and serves as a marker: benchmarks and warm-ups that fail must not
  // replace it.
  set_active_model(engine, "kept");
  struct Case {
    Json knobs;
    std::string model;
    std::string error;
  } cases[] = {
      {{{"generate_error", "model crashed"}}, "qwen2.5:3b", "model crashed"},
      {{{"generate_cut", true}}, "qwen2.5:3b", "chunk: "},
      {Json::object(), "absent:1b",
       R"(benchmark http 404 Not Found: {"error":"model \"absent:1b\" not found, try pulling it first"})"},
  };
  for (const auto& c : cases) {
    knobs(port, {{"generate_error", nullptr}, {"generate_cut", nullptr}});
    knobs(port, c.knobs);
    const std::string error = error_of([&] { benchmark_model(engine, c.model, emit); });
    if (c.error == "chunk: ") EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    else EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(error_of([&] { warmup_model(engine, "absent:1b"); }), "warmup status: HTTP status 404 Not Found");
  EXPECT_EQ((*engine.process.lock())->active_model, "kept");
}

TEST_F(RunningEngine, DeletesAndClearsOnlyTheSameActiveModel) {
  pull_model(engine, "qwen2.5:3b", emit);
  pull_model(engine, "llama3.2:1b", emit);
  // Differs from the deleted model only in upper case. The active model has to stay, so the
  // comparison with the deleted name is exact.
  set_active_model(engine, "QWEN2.5:3b");
  delete_model(engine, "qwen2.5:3b");
  EXPECT_EQ((*engine.process.lock())->active_model, "QWEN2.5:3b");
  set_active_model(engine, "llama3.2:1b");
  delete_model(engine, "llama3.2:1b");
  EXPECT_FALSE((*engine.process.lock())->active_model);
  EXPECT_TRUE(probe_engine_models(port).empty());
  EXPECT_EQ(error_of([&] { delete_model(engine, "qwen2.5:3b"); }),
            R"(delete http 404 Not Found: {"error":"model 'qwen2.5:3b' not found"})");
}

// ---- through the program ----

TEST(EngineCommands, TheWholeLifecycleThroughTheBridge) {
  testing::TestCore core;
  // There is no fixture here, so the process-wide options are saved by hand and put back on the
  // last line.
  auto saved = engine_options();
  engine_options().adopt_port = dead_port();
  fs::create_directories(engine_runtime_dir());
  fs::copy_file(PARLOVA_FAKE_OLLAMA, engine_runtime_dir() / "ollama");
  auto r = core.invoke("engine_start");
  ASSERT_EQ(r.status, 200) << r.value;
  const auto port = r.value.get<std::uint16_t>();
  EXPECT_EQ(core.invoke("engine_pull_model", {{"model", "qwen2.5:3b"}}).value, nullptr);
  EXPECT_EQ(core.invoke("engine_set_model", {{"model", ""}}).value, nullptr);
  EXPECT_EQ(core.invoke("engine_status").value,
            Json::parse(R"({"state":"running","port":)" + std::to_string(port) +
                        R"(,"model":"","models":["qwen2.5:3b"],"startedByParlova":true})"));
  EXPECT_EQ(core.invoke("engine_warmup", {{"model", "qwen2.5:3b"}}).value, nullptr);
  EXPECT_EQ(core.invoke("engine_benchmark", {{"model", "qwen2.5:3b"}}).value["tokenCount"], 7);
  // The name comes from the warm-up above, which made the model active again.
  EXPECT_EQ(core.invoke("engine_runtime_info").value["model"], "qwen2.5:3b");
  EXPECT_EQ(core.invoke("engine_installed_models").value.size(), 1u);
  auto missing = core.invoke("engine_pull_model");
  EXPECT_NE(missing.status, 200);
  auto bad = core.invoke("engine_warmup", {{"model", "x y"}});
  EXPECT_EQ(bad.value, "invalid model name");
  EXPECT_EQ(core.invoke("engine_delete_model", {{"model", "qwen2.5:3b"}}).value, nullptr);
  // The catalogue's size is fixed here, and the next check picks entry 17 by position. Adding,
  // removing or reordering models means updating both.
  EXPECT_EQ(core.invoke("engine_catalog").value.size(), 19u);
  // The override of 49152 MB, that is 48 GB, takes the place of this machine's own video memory,
  // so the verdict does not depend on where the test runs.
  EXPECT_EQ(core.invoke("engine_catalog_with_fit", {{"vramOverrideMb", 49152}}).value[17]["fit"]["verdict"], "gpuTight");
  EXPECT_TRUE(core.invoke("engine_system_info").value.contains("totalRamMb"));
  // Read before the shutdown, because afterwards there is no child left to ask for its pid.
  pid_t pid = (*core.app.state<LocalEngine>().process.lock())->child->pid();
  // The shutdown sequence ends the engine.
  shutdown_services(core.app);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(core.invoke("engine_status").value["state"], "installed");
  engine_options() = saved;
}

TEST(EngineCommands, AProgramKilledWhileInstallingStartsCleanAgain) {
  testing::TempHome home;
  testing::FakeHttpServer server;
  if (find_system_engine()) GTEST_SKIP() << "a system-wide engine is installed here";
  // A download of 3 MiB that the server holds after 1 MiB, so the kill lands in the middle of it.
  // The listed digest is the right one, so nothing but the kill interrupts the installation.
  const std::string archive = std::string(3 * 1024 * 1024, 'x');
  testing::FakeResponse body{200, archive};
  body.pause_after = 1024 * 1024;
  const std::string name = "ollama-linux-" + engine_arch() + ".tgz";
  server.serve("/rel/" + name, body);
  server.serve("/rel/sha256sum.txt", {200, sha256_hex(archive) + "  ./" + name + "\n"});
  // The program is a separate process and does not see this test's engine_options(), so the ports
  // and addresses reach it through its environment.
  const std::map<std::string, std::string> env = {{"PARLOVA_OLLAMA_PORT", std::to_string(dead_port())},
                                                  {"PARLOVA_ENGINE_DOWNLOAD_BASE", server.url("/rel")}};
  // Port 0 lets the program choose its port, so the port and the token are read from the line it
  // prints when ready. A lambda that returns a value cannot use ASSERT, hence EXPECT. The token is
  // copied into a string before `line`, which the match refers to, goes away.
  auto start = [&](testing::Program& program) {
    std::smatch m;
    std::string line = program.line();
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)")))
        << line;
    return std::pair<std::uint16_t, std::string>(static_cast<std::uint16_t>(std::stoi(m[1])), m[2]);
  };
  {
    testing::Program program(PARLOVA_BINARY, {"--headless", "--port", "0"}, env);
    auto [port, token] = start(program);
    // The request does not return until the installation ends, so it gets its own thread while
    // this one waits and kills. The exception is caught because one that escaped a thread would
    // end the whole test program.
    std::thread install([port = port, token = token] {
      try {
        testing::http_request(port, "POST", "/ipc/engine_install", {{"X-Parlova-Token", token}}, "{}");
      } catch (const std::exception&) {
        // The program is killed before it answers.
      }
    });
    // The kill has to wait until the server has reached its pause; sent earlier, it could land
    // before any part of the archive was written.
    ASSERT_TRUE(server.wait_paused(20s));
    program.signal(SIGKILL);
    program.wait();
    install.join();
    server.release();
  }
  // Proves that the kill really interrupted a download. Without this, the check for a missing file
  // at the end would pass even if no file had ever been there.
  EXPECT_TRUE(fs::exists(engine_dir() / "ollama.tgz.partial"));
  // A second start in the same home folder. Once its ready line has appeared, the leftover must
  // already have been removed.
  testing::Program program(PARLOVA_BINARY, {"--headless", "--port", "0"}, env);
  auto [port, token] = start(program);
  auto r = testing::http_request(port, "POST", "/ipc/engine_status", {{"X-Parlova-Token", token}}, "{}");
  EXPECT_EQ(parse_json(r.body), Json::parse(R"({"state":"notInstalled"})"));
  EXPECT_FALSE(fs::exists(engine_dir() / "ollama.tgz.partial"));
}

TEST(EngineCommands, AKilledProgramTakesItsEngineAlong) {
  testing::TempHome home;
  fs::create_directories(engine_runtime_dir());
  fs::copy_file(PARLOVA_FAKE_OLLAMA, engine_runtime_dir() / "ollama");
  testing::Program program(PARLOVA_BINARY, {"--headless", "--port", "0"},
                           {{"PARLOVA_OLLAMA_PORT", std::to_string(dead_port())}});
  std::smatch m;
  std::string line = program.line();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string token = m[2];
  auto r = testing::http_request(port, "POST", "/ipc/engine_start", {{"X-Parlova-Token", token}}, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The command's answer is the bare port number as JSON, so the body can be read directly as a
  // number.
  const auto engine_port_number = static_cast<std::uint16_t>(std::stoi(r.body));
  ASSERT_TRUE(engine_answers(engine_port_number, 2s));
  // The engine's pid: the process whose executable is our runtime copy.
  pid_t engine_pid = 0;
  const auto runtime = fs::canonical(engine_runtime_dir()).string();
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(p.path() / "exe", ec).string().rfind(runtime, 0) == 0 && !ec)
      engine_pid = std::stoi(p.path().filename().string());
  }
  // Zero means that no process was found. Going on would make the later wait meaningless, and
  // kill() treats pid 0 as the caller's own process group.
  ASSERT_GT(engine_pid, 0);
  // SIGKILL cannot be caught, so the program's own shutdown code gets no chance to end the engine;
  // its end must come about without that code.
  program.signal(SIGKILL);
  program.wait();
  EXPECT_TRUE(wait_gone(engine_pid));
  // The program passes the engine's output on to its own standard error with the prefix
  // "[ollama]", so the fake's start message appears there.
  EXPECT_NE(program.stderr_text().find("[ollama] fake engine listening"), std::string::npos);
}

}  // namespace
}  // namespace parlova
