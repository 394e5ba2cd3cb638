/*
 * Drives the updater end to end through the core's own commands: updates_check finds a release,
 * updates_install downloads it, verifies its signature, swaps the program folder and runs the
 * shutdown, start and end hooks. Nearly every test builds an UpdateFlow, sets what its loopback
 * server answers, invokes the commands and compares the reply with the folder tree, the progress
 * events or the requests received. A check has to find a release before an install can work,
 * because the install uses the pending release that the check left. Unless a test swaps them, the
 * hooks only record that they ran, so the test process outlives an install.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "updates/updater.h"
#include "support/loopback_server.h"
#include "support/test_core.h"
#include "support/update_fixtures.h"
#include "updates/update_package.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::tar_gz;
using testing::TarEntry;
using testing::TestCore;
using testing::tree_snapshot;
using testing::write_file;

// A small HTTP/1.1 server on a loopback port that answers from a handler and remembers
// every request.
class LoopbackServer {
 public:
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // The constructor lets the tables write replies as short lists: {204} is a bare status and {200,
  // "", {}, true} a body cut short. announce_length is not among its parameters and has to be set
  // on the finished object.
  struct Reply {
    Reply(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
          bool cut_short = false)
        : status(status), body(std::move(body)), headers(std::move(headers)), cut_short(cut_short) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cut_short;  // announce the whole body, send half of it, hang up
    bool announce_length = true;  // false: no Content-Length, the end of the body is the hang-up
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)), listener_("update server", [this](int fd) { handle(fd); }) {}

  std::string origin() const { return listener_.url(); }
  // Returns a copy taken under the lock, so a test can index and change it while the server goes
  // on answering.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Answers one request per connection. The request is recorded before the handler runs, so
  // requests() also counts those answered with an error or a redirect; one that could not be read
  // is not counted.
  void handle(int c) {
    auto received = testing::read_request(c, false, testing::kNoIdleLimit);
    if (!received) return;
    Request req{received->target, received->headers};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    // Called without holding mutex_, so a slow handler does not block requests().
    Reply reply = handler_(req);
    std::string out = testing::status_line(reply.status) + "Connection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // A 204 has no body by definition, so it gets no length either. For other replies the length
    // is that of the whole body even when cut_short sends only half: a 100-byte body is announced
    // as 100, 50 bytes follow, and the client can tell that the rest is missing.
    if (reply.status != 204 && reply.announce_length) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += reply.cut_short ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    testing::send_all(c, out);
  }

  Handler handler_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  testing::LoopbackListener listener_;  // last: stopped first, while the rest still stands
};

constexpr const char* kCheckPath = "/v1/updates/linux/x86_64/" PARLOVA_VERSION;

// Points PARLOVA_API_BASE at a test server for the lifetime of the object. The environment belongs
// to the whole process, so two overlapping objects must end in the reverse order of their creation
// to restore the right value.
class ScopedApiBase {
 public:
  explicit ScopedApiBase(const std::string& base) {
    // Copied at once, because setenv may invalidate the pointer that getenv returned. If the
    // variable was not set, saved_ stays empty and the destructor removes the variable instead of
    // leaving it blank.
    if (const char* old = std::getenv("PARLOVA_API_BASE")) saved_ = old;
    ::setenv("PARLOVA_API_BASE", base.c_str(), 1);
  }
  ~ScopedApiBase() {
    if (saved_) {
      ::setenv("PARLOVA_API_BASE", saved_->c_str(), 1);
    } else {
      ::unsetenv("PARLOVA_API_BASE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The file modes matter: in tree_snapshot the 0755 entry shows up as "program: ..." and the 0644
// entry as "file: ...". The lib folder has no entry of its own, so unpacking has to create it.
std::string new_package() {
  return tar_gz({{"parlova", '0', "new program", "", 0755}, {"lib/new.so", '0', "new lib", "", 0644}});
}

// The whole core with its update endpoint on a loopback server whose answers each test
// sets, a key pair of the test's own and an installed program in a temporary folder.
struct UpdateFlow {
  // The order of the members is the order of construction: the server must have its port before
  // base can publish the address, and the variable is set before the core is built. Destruction
  // runs backwards, so the core is gone before the variable is restored and the server stops.
  SigningKey key;
  std::mutex mutex;
  // Empty until serve or set_routes is called; a request that arrives earlier would call an empty
  // function and throw. It is replaced and called under mutex, so a handler must not call serve or
  // set_routes itself.
  std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> routes;
  LoopbackServer api{[this](const LoopbackServer::Request& r) {
    std::lock_guard lock(mutex);
    return routes(r);
  }};
  ScopedApiBase base{api.origin() + "/"};
  TestCore core;
  UpdatesManager& manager = core.app.state<UpdatesManager>();
  fs::path install_dir = core.home.path() / "opt" / "parlova";
  // The hooks in the order they ran, which lets one comparison check both what ran and the
  // sequence.
  std::vector<std::string> hooks;
  // Subscribed while the fixture is built, before a test invokes a command, so the first progress
  // event is not missed.
  std::shared_ptr<EventSubscriber> events = core.app.events().subscribe("main");

  UpdateFlow() {
    manager.public_key = key.public_key();
    manager.device_token = [] { return std::optional<Secret>(Secret("device-token-1")); };
    manager.install_dir = install_dir;
    manager.before_exit = [this] { hooks.push_back("shutdown"); };
    manager.program_args = {"--headless", "--port", "0"};
    manager.start_program = [this](const fs::path& program, const std::vector<std::string>& args) {
      std::string line = "start " + program.string();
      for (const auto& a : args) line += " " + a;
      hooks.push_back(line);
    };
    // Stands in for the real end of the process, which would take the test run with it. Because it
    // returns, updates_install can answer and the tests can look at the state afterwards.
    manager.end_process = [this] { hooks.push_back("end"); };
    write_file(install_dir / update_package::kInstallMarker, "");
    write_file(install_dir / "parlova", "old program");
    write_file(install_dir / "lib/old.so", "old lib");
  }

  // The API answers the check with `manifest` and serves `package` at /pkg.
  void serve(Json manifest, std::string package, LoopbackServer::Reply download = {}) {
    std::lock_guard lock(mutex);
    // The package replaces whatever body the download reply had, so callers choose only the
    // status, the headers and the way it is sent.
    download.body = std::move(package);
    routes = [manifest, download](const LoopbackServer::Request& r) {
      if (r.target == kCheckPath) return LoopbackServer::Reply{200, to_json_text(manifest)};
      if (r.target == "/pkg") return download;
      return LoopbackServer::Reply{404};
    };
  }
  void set_routes(std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> r) {
    std::lock_guard lock(mutex);
    routes = std::move(r);
  }
  // The signature covers both the package bytes and the version, so a manifest is valid only for
  // exactly this pair. Tests that need notes, a date or a bad signature change the returned
  // object.
  Json release(const std::string& version, const std::string& package, const std::string& url = "") {
    return {{"version", version},
            {"url", url.empty() ? api.origin() + "/pkg" : url},
            {"signature", key.release_signature(package, version)}};
  }

  // Takes all waiting events off the subscription without blocking and drops those with other
  // names. What it returns is gone: a second call, or a call to phases(), sees only events that
  // came later.
  std::vector<Json> progress() {
    std::vector<Json> out;
    while (auto e = events->next(std::chrono::milliseconds(0))) {
      if (e->name == "updates:progress") out.push_back(parse_json(e->data));
    }
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["phase"]);
    return out;
  }
};

TEST(UpdateInstall, ValidPackageInstallsThenShutsDownAndEnds) {
  UpdateFlow f;
  auto package = new_package();
  Json manifest = f.release("1.9.0", package);
  manifest["notes"] = "Faster.";
  manifest["pub_date"] = "2026-03-01T10:00:00Z";
  f.serve(manifest, package);

  auto check = f.core.invoke("updates_check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(to_json_text(check.value),
            R"({"available":true,"version":"1.9.0","notes":"Faster.","publishedAt":"2026-03-01T10:00:00Z"})");

  auto install = f.core.invoke("updates_install");
  EXPECT_EQ(install.status, 200) << install.value;
  EXPECT_EQ(install.value, Json(nullptr));

  // The folder is replaced, not merged: lib/old.so is gone. The marker is still there although the
  // package does not contain it, so the install has to carry it over.
  EXPECT_EQ(tree_snapshot(f.install_dir), (std::map<std::string, std::string>{
                                              {".parlova-install", "file: "},
                                              {"parlova", "program: new program"},
                                              {"lib", "folder"},
                                              {"lib/new.so", "file: new lib"},
                                          }));
  // Nothing may be left beside the program, such as an unpacked copy or the old folder under
  // another name.
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(f.install_dir.parent_path())) siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"parlova"});
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"shutdown", "start " + (f.install_dir / "parlova").string() +
                                                               " --headless --port 0", "end"}));

  auto events = f.progress();
  // The shortest possible run is four events: the start at 0 bytes, one downloading step,
  // verifying and installing.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(to_json_text(events.front()), R"({"phase":"downloading","downloaded":0})");
  auto size = package.size();
  // Skips the first event, which has no total yet, and the last two, which are other phases. With
  // five events it checks 1 and 2. Each step must report more bytes than the one before, so
  // repeated counts fail.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["phase"], "downloading");
    EXPECT_EQ(events[i]["total"], size);
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), events[i - 1]["downloaded"].get<std::uint64_t>());
  }
  Json verifying = {{"phase", "verifying"}, {"downloaded", size}, {"total", size}};
  Json installing = {{"phase", "installing"}, {"downloaded", size}, {"total", size}};
  EXPECT_EQ(events[events.size() - 2], verifying);
  EXPECT_EQ(events.back(), installing);

  // Both requests went to the API's origin with the token; the check asked for JSON.
  auto requests = f.api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kCheckPath);
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer device-token-1");
  EXPECT_EQ(requests[0].headers["user-agent"].rfind("parlova-updater/", 0), 0u);
  EXPECT_EQ(requests[1].target, "/pkg");
  EXPECT_EQ(requests[1].headers["accept"], "application/octet-stream");
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer device-token-1");

  // The recorded end left the process running, so this also shows that the install gave the gate
  // back.
  auto status = f.core.invoke("updates_get_status");
  EXPECT_EQ(to_json_text(status.value), R"({"currentVersion":"1.8.3","canInstall":true})");
}

TEST(UpdateInstall, ABuildWithoutTheReleaseKeySaysSoBeforeDownloading) {
  UpdateFlow f;
  f.manager.public_key.clear();
  const auto before = tree_snapshot(f.install_dir);
  auto package = new_package();
  Json manifest = f.release("1.9.0", package);
  manifest["notes"] = "Faster.";
  f.serve(manifest, package);

  // The news still shows, with the word that this build cannot verify it.
  auto check = f.core.invoke("updates_check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(to_json_text(check.value), R"({"available":true,"version":"1.9.0","notes":"Faster.","canVerify":false})");

  auto install = f.core.invoke("updates_install");
  EXPECT_NE(install.status, 200);
  EXPECT_EQ(install.value, Json("This build of Parlova cannot verify updates (it was built without the release key), so it "
                                "does not install them. Install the new version from the Parlova website."));
  // Nothing was fetched, no progress was reported, the program is untouched.
  auto requests = f.api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kCheckPath);
  EXPECT_TRUE(f.phases().empty());
  EXPECT_EQ(tree_snapshot(f.install_dir), before);
  EXPECT_TRUE(f.hooks.empty());
  EXPECT_TRUE(f.manager.gate->can_install(false, false));
}

TEST(UpdateInstall, DownloadWithoutLengthReportsNoTotal) {
  UpdateFlow f;
  auto package = new_package();
  LoopbackServer::Reply download;
  download.announce_length = false;
  f.serve(f.release("1.9.0", package), package, download);
  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  EXPECT_EQ(f.core.invoke("updates_install").status, 200);
  auto events = f.progress();
  ASSERT_GE(events.size(), 4u);
  // Without a Content-Length the size is unknown until the connection closes, and total is left
  // out altogether, even in the verifying and installing events, when the byte count is known.
  for (const auto& e : events) EXPECT_FALSE(e.contains("total")) << e;
  EXPECT_EQ(events[events.size() - 2], (Json{{"phase", "verifying"}, {"downloaded", package.size()}}));
}

// Each case breaks one thing and names the last phase it should reach. A bad signature stops at
// verifying, before anything is unpacked; a package that is properly signed but has unusable
// contents gets as far as installing and fails with the other error.
TEST(UpdateInstall, RefusedPackagesLeaveTheProgramUntouched) {
  const auto package = new_package();
  const auto reaching_out = tar_gz({{"parlova", '0', "new", "", 0755}, {"../evil", '0', "x", "", 0644}});
  const auto without_program = tar_gz({{"readme", '0', "x", "", 0644}});
  // A valid key pair that the core is not configured with. Its signature is well formed, so only
  // the comparison with the configured key can reject it.
  SigningKey stranger;
  using Sign = std::function<std::string(const SigningKey& configured, const std::string& served)>;
  // Signs what is really served, so that cases using it fail for the reason in their name and not
  // because of the signature.
  const Sign proper = [](const SigningKey& k, const std::string& served) {
    return k.release_signature(served, "1.9.0");
  };
  struct Case {
    const char* name;
    std::string served;  // the bytes at the download address
    Sign signature;
    LoopbackServer::Reply download;
    const char* error;
    const char* last_phase;
    std::string url = "";  // empty: the API's /pkg
  } cases[] = {
      {"signed with a key other than the configured one", package,
       [&](const SigningKey&, const std::string& served) { return stranger.release_signature(served, "1.9.0"); }, {},
       kDownloadFailed, "verifying"},
      {"signature of other bytes", package,
       [](const SigningKey& k, const std::string& served) { return k.release_signature(served + "x", "1.9.0"); }, {},
       kDownloadFailed, "verifying"},
      {"another version in the trusted comment", package,
       [](const SigningKey& k, const std::string& served) { return k.release_signature(served, "1.9.1"); }, {},
       kDownloadFailed, "verifying"},
      {"no version in the trusted comment", package,
       [](const SigningKey& k, const std::string& served) {
         return testing::to_base64(k.signature_file(served, "timestamp:1700000000"));
       },
       {}, kDownloadFailed, "verifying"},
      {"truncated download", package, proper, {200, "", {}, true}, kDownloadFailed, "downloading"},
      {"download answers 204", package, proper, {204}, kDownloadFailed, "verifying"},
      {"download answers 500", package, proper, {500}, kDownloadFailed, "downloading"},
      {"plain-http download address off loopback", package, proper, {}, kDownloadFailed, "downloading",
       "http://example.invalid/pkg"},
      {"signed package reaching outside its folder", reaching_out, proper, {}, kInstallFailed, "installing"},
      {"signed package without the program", without_program, proper, {}, kInstallFailed, "installing"},
  };
  for (auto& c : cases) {
    UpdateFlow f;
    Json manifest = f.release("1.9.0", c.served, c.url);
    // Replaces the proper signature that release() made, using the key of this round's flow, since
    // every UpdateFlow has a new one.
    manifest["signature"] = c.signature(f.key, c.served);
    f.serve(manifest, c.served, c.download);
    // Taken one level above the program folder, so that leftovers beside it count as a change too.
    auto before = tree_snapshot(f.install_dir.parent_path());

    ASSERT_EQ(f.core.invoke("updates_check").value["available"], true) << c.name;
    auto install = f.core.invoke("updates_install");
    EXPECT_EQ(install.status, 400) << c.name;
    EXPECT_EQ(install.value, Json(c.error)) << c.name;
    auto phases = f.phases();
    ASSERT_FALSE(phases.empty()) << c.name;
    EXPECT_EQ(phases.back(), c.last_phase) << c.name;

    EXPECT_EQ(tree_snapshot(f.install_dir.parent_path()), before) << c.name;
    // From a folder beside the program, "../evil" would land in opt, which the snapshot covers.
    // This looks one level higher, where it would land if the package were unpacked in opt itself.
    EXPECT_FALSE(fs::exists(f.install_dir.parent_path().parent_path() / "evil")) << c.name;
    EXPECT_TRUE(f.hooks.empty()) << c.name;
    // The gate is open again and the release can be tried again without a new check.
    EXPECT_EQ(f.core.invoke("updates_get_status").value["canInstall"], true) << c.name;
    // A dropped release would answer kNoPendingUpdate here; getting the same error again shows
    // that it was kept.
    EXPECT_EQ(f.core.invoke("updates_install").value, Json(c.error)) << c.name;
  }
}

TEST(UpdateCheck, NoUpdateAnswersAndFailures) {
  UpdateFlow f;
  auto package = new_package();
  // Leaves a valid 1.9.0 release pending, so each case starts with something to keep or lose. The
  // ASSERT inside leaves only this lambda, not the test.
  auto found = [&] {
    f.serve(f.release("1.9.0", package), package);
    ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  };
  // An answer that says there is nothing newer ends the pending release; an answer that is broken
  // or refused says nothing about it and must leave it alone. In the version order 1.8.3-rc.1
  // comes before 1.8.3, so it counts as lower.
  struct Case {
    const char* name;
    LoopbackServer::Reply check;
    std::optional<const char*> error;  // none: answers {"available":false}
    bool keeps_pending;
  } cases[] = {
      {"204", {204}, std::nullopt, false},
      {"same version", {200, R"({"version":"1.8.3","url":"https://x.test/p","signature":"s"})"}, std::nullopt, false},
      {"lower version", {200, R"({"version":"1.8.3-rc.1","url":"https://x.test/p","signature":"s"})"}, std::nullopt,
       false},
      {"401", {401}, kCheckFailed, true},
      {"500", {500}, kCheckFailed, true},
      {"not json", {200, "<html>"}, kCheckFailed, true},
      {"no entry for this platform",
       {200, R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://x.test/p","signature":"s"}}})"},
       kCheckFailed, true},
      {"bad pub_date", {200, R"({"version":"2.0.0","url":"https://x.test/p","signature":"s","pub_date":"today"})"},
       kCheckFailed, true},
      {"redirect off the encrypted scheme", {302, "", {{"Location", "http://example.invalid/manifest"}}},
       kCheckFailed, true},
  };
  for (const auto& c : cases) {
    found();
    // The lambda refers to c, and the serve call further down replaces it before this round ends.
    f.set_routes([&](const LoopbackServer::Request&) { return c.check; });
    auto r = f.core.invoke("updates_check");
    if (c.error) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.value, Json(*c.error)) << c.name;
    } else {
      EXPECT_EQ(to_json_text(r.value), R"({"available":false})") << c.name;
    }
    // A failed check leaves the pending release installable; an answer of no update drops it.
    f.serve(f.release("1.9.0", package), package);
    auto install = f.core.invoke("updates_install");
    if (c.keeps_pending) {
      EXPECT_EQ(install.status, 200) << c.name << ": " << install.value;
      f.hooks.clear();
      // Puts the old program back for the next round, because this install really replaced it.
      write_file(f.install_dir / "parlova", "old program");
    } else {
      EXPECT_EQ(install.value, Json(kNoPendingUpdate)) << c.name;
    }
  }
}

// Covers a missing token, one with a line break, which would not fit in a header line, and one of
// blanks only. The check has to refuse each of them before it opens a connection, so the server's
// list stays empty.
TEST(UpdateCheck, TokenMustBeUsableBeforeAnythingIsSent) {
  UpdateFlow f;
  f.serve(f.release("1.9.0", new_package()), new_package());
  for (auto token : {std::optional<std::string>(), std::optional<std::string>("abc\n"),
                     std::optional<std::string>("   ")}) {
    f.manager.device_token = [token] {
      return token ? std::optional<Secret>(Secret(*token)) : std::optional<Secret>();
    };
    EXPECT_EQ(f.core.invoke("updates_check").value, Json(kCheckNeedsDeviceToken));
  }
  EXPECT_TRUE(f.api.requests().empty());
  EXPECT_EQ(f.core.invoke("updates_install").value, Json(kNoPendingUpdate));
}

TEST(UpdateCheck, TokenNeverLeavesTheApiOrigin) {
  UpdateFlow f;
  // Both test servers speak plain http on loopback, which the https-only redirect rule would
  // refuse before the credential question even arises.
  f.manager.redirects = net::RedirectPolicy::Any;
  auto package = new_package();
  // Another origin that, like the real API, refuses requests without the token.
  LoopbackServer elsewhere([&](const LoopbackServer::Request& r) {
    if (!r.headers.count("authorization") && r.target == "/needs-token") return LoopbackServer::Reply{401};
    if (r.target == "/pkg") return LoopbackServer::Reply{200, package};
    return LoopbackServer::Reply{404};
  });
  auto to_elsewhere = [&](std::string path) {
    return LoopbackServer::Reply{302, "", {{"Location", elsewhere.origin() + path}}};
  };

  // A check redirected to another origin arrives there without the token and is refused.
  f.set_routes([&](const LoopbackServer::Request&) { return to_elsewhere("/needs-token"); });
  EXPECT_EQ(f.core.invoke("updates_check").value, Json(kCheckFailed));

  // A download address on another origin gets no token, and the package still installs.
  f.serve(f.release("1.9.0", package, elsewhere.origin() + "/pkg"), package);
  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  EXPECT_EQ(f.core.invoke("updates_install").status, 200);

  // A download on the API's origin redirected elsewhere loses the token at the redirect.
  write_file(f.install_dir / "parlova", "old program");
  auto before = tree_snapshot(f.install_dir);
  Json manifest = f.release("1.9.0", package);
  f.set_routes([&](const LoopbackServer::Request& r) {
    if (r.target == kCheckPath) return LoopbackServer::Reply{200, to_json_text(manifest)};
    return to_elsewhere("/needs-token");
  });
  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  EXPECT_EQ(f.core.invoke("updates_install").value, Json(kDownloadFailed));
  EXPECT_EQ(tree_snapshot(f.install_dir), before);

  for (const auto& r : elsewhere.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u) << r.target;
  // The redirected check, the package fetched directly and the redirected download. A smaller
  // number would mean that a redirect was never followed and the header check above had less to
  // look at.
  EXPECT_EQ(elsewhere.requests().size(), 3u);
  for (auto r : f.api.requests()) EXPECT_EQ(r.headers["authorization"], "Bearer device-token-1");
}

// Builds a chain of the given length on one origin, with the manifest at its end. Ten redirects
// are the last number that works and eleven the first that fails, so the limit is tested from both
// sides.
TEST(UpdateCheck, FollowsAtMostTenRedirects) {
  struct Case {
    int redirects;
    bool followed;
  } cases[] = {{1, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    UpdateFlow f;
    Json manifest = f.release("1.9.0", new_package());
    f.set_routes([&](const LoopbackServer::Request& r) {
      int hop = r.target == kCheckPath ? 0 : std::atoi(r.target.c_str() + 5);  // "/hop/N"
      if (hop < c.redirects) {
        // Even hops answer 301 and odd ones 307, so both kinds are followed in one chain. The
        // address is relative and must be resolved against the current origin.
        return LoopbackServer::Reply{hop % 2 ? 307 : 301, "", {{"Location", "/hop/" + std::to_string(hop + 1)}}};
      }
      return LoopbackServer::Reply{200, to_json_text(manifest)};
    });
    auto r = f.core.invoke("updates_check");
    if (c.followed) {
      EXPECT_EQ(r.value["available"], true) << c.redirects;
    } else {
      EXPECT_EQ(r.value, Json(kCheckFailed)) << c.redirects;
    }
    // One request for the check itself and one for each redirect followed. Chains of 10 and 11
    // both give 11 requests: in the longer one /hop/10 answers with another redirect, and /hop/11
    // is never asked for.
    EXPECT_EQ(f.api.requests().size(), static_cast<std::size_t>(std::min(c.redirects, 10) + 1)) << c.redirects;
  }
}

// Shows the two refusals that come before a download. With nothing pending the answer is
// kNoPendingUpdate; with a release pending but a capture reserved it is kCaptureInProgress, and
// that release can still be installed once the reservation is given back, without a new check.
TEST(UpdateInstall, GateAndPendingUpdateComeFirst) {
  UpdateFlow f;
  auto package = new_package();
  f.serve(f.release("1.9.0", package), package);
  EXPECT_EQ(f.core.invoke("updates_install").value, Json(kNoPendingUpdate));

  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  ASSERT_EQ(f.core.invoke("updates_set_capture_busy", {{"busy", true}}).status, 200);
  EXPECT_EQ(to_json_text(f.core.invoke("updates_get_status").value), R"({"currentVersion":"1.8.3","canInstall":false})");
  EXPECT_EQ(f.core.invoke("updates_install").value, Json(kCaptureInProgress));
  EXPECT_TRUE(f.phases().empty());
  EXPECT_EQ(f.api.requests().size(), 1u);  // the check only: nothing was downloaded

  ASSERT_EQ(f.core.invoke("updates_set_capture_busy", {{"busy", false}}).status, 200);
  EXPECT_EQ(f.core.invoke("updates_install").status, 200);
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"shutdown", "start " + (f.install_dir / "parlova").string() +
                                                               " --headless --port 0", "end"}));
}

// A small script stands in for the new version: it writes down how it was started.
TEST(UpdateInstall, StartsTheNewVersionWithTheSameArguments) {
  UpdateFlow f;
  auto report = f.core.home.path() / "started.txt";
  // The report is written under another name and then moved into place, so the waiting loop cannot
  // find a half-written file.
  std::string script = "#!/bin/sh\n{ echo \"after=$PARLOVA_RESTART_AFTER\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" +
                       report.string() + ".part' && mv '" + report.string() + ".part' '" + report.string() + "'\n";
  auto package = tar_gz({{"parlova", '0', script, "", 0755}});
  f.manager.start_program = start_new_version;
  // Arguments that a shell would split, expand or drop. They must arrive unchanged, down to the
  // empty one at the end.
  f.manager.program_args = {"--port", "0", "two words", "$HOME", ""};
  f.serve(f.release("1.9.0", package), package);
  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  ASSERT_EQ(f.core.invoke("updates_install").status, 200);
  // There is no start line, because the recording hook was replaced by the real function.
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"shutdown", "end"}));

  // The script runs as a process of its own and may finish after the install has answered. This
  // waits up to 1000 times 20 ms, or 20 seconds; if the file never appears, the text stays empty
  // and the comparison fails.
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "after=" + std::to_string(::getpid()) + "\narg=--port\narg=0\narg=two words\narg=$HOME\narg=\n");
}

// By the time the start fails, the folder has been replaced and the shutdown hook has run, so
// there is no going back: the command still succeeds and the end hook still follows.
TEST(UpdateInstall, ANewVersionThatCannotStartStillEndsTheProcess) {
  UpdateFlow f;
  auto package = new_package();  // its program is not a runnable file
  f.manager.start_program = start_new_version;
  f.serve(f.release("1.9.0", package), package);
  ASSERT_EQ(f.core.invoke("updates_check").value["available"], true);
  EXPECT_EQ(f.core.invoke("updates_install").status, 200);
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"shutdown", "end"}));
}

// Uses a fresh manager, whose end_process is not replaced as in UpdateFlow. EXPECT_EXIT runs the
// call in a child process, so the test run itself goes on.
TEST(UpdateInstall, DefaultEndOfProcessExitsWithZero) {
  auto manager = new_updates_manager();
  // Any message: only the exit code matters. (A regular expression would not do here either:
  // Oniguruma, linked into the core, exports its own regcomp, which shadows the C library's
  // that the death-test matcher calls.)
  EXPECT_EXIT(manager->end_process(), ::testing::ExitedWithCode(0), ::testing::_);
}

}  // namespace
}  // namespace parlova
