/*
 * Checks how the program deals with the desktop around it: the tray host, global shortcuts and
 * what closing the main window does. The first tests run DesktopServices against private buses
 * with a stub desktop on them, collect its callbacks in a Seen and spin until the expected answer
 * has arrived. The close tests need no bus: they put fake windows and a fake desktop into an App,
 * then compare window calls, quits and notices. Notices are sent from runtime tasks, so they are
 * read only after the runtime has gone idle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "audio/recording_sessions.h"
#include "commands/hotkeys.h"
#include "lib.h"
#include "platform/desktop_services.h"
#include "storage/settings.h"
#include "support/desktop_bus.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

using platform::DesktopServices;
using testing::DesktopStub;
using testing::DesktopStubOptions;
using testing::PrivateBus;
using testing::spin_until;
using Portal = DesktopStubOptions::Portal;

// A socket path that doesn't exist, so connecting fails at once instead of waiting for the limit.
constexpr const char* kNoBus = "unix:path=/nonexistent/parlova-desktop-test";

// The test thread's own main context, where the desktop services live and answer.
class OwnContext {
 public:
  // Pushing makes this context the thread's default, which GLib's asynchronous calls pick up when
  // they start. An OwnContext therefore has to exist before the services are created, and must
  // outlive them.
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    // GLib wants the pop on the same thread as the push and while this context is still on top, so
    // these objects must be nested, never interleaved.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

// What the services told the program.
struct Seen {
  // One entry for each report, in order of arrival, so a test can tell a repeated report from a
  // single one.
  std::vector<bool> tray;
  std::vector<std::string> failed;  // "Ctrl+Shift+R: why"
  // May stay empty; shortcut presses are then dropped.
  std::function<void(const Shortcut&, bool)> on_shortcut;
};

std::unique_ptr<DesktopServices> start(const std::string& address, bool x11, Seen& seen,
                                       std::function<std::optional<std::string>(const Shortcut&)> grab = nullptr) {
  // The callbacks built below hold seen by reference. Callers declare the context first, then
  // Seen, then the services, so that destruction runs in the reverse order and no callback finds a
  // dead Seen.
  DesktopServices::Options options;
  options.bus_address = address;
  // Short enough for the silent bus case to finish quickly, and the base for the late bus, which
  // answers after 1500 ms.
  options.bus_limit = std::chrono::milliseconds(300);
  options.x11 = x11;
  // An empty optional means the key was grabbed, a text is the reason it wasn't; without a grab
  // from the test all grabs succeed.
  options.grab = grab ? grab : [](const Shortcut&) { return std::optional<std::string>(); };
  options.app_id = "com.parlova.app";
  DesktopServices::Callbacks callbacks;
  callbacks.tray_host = [&seen](bool present) { seen.tray.push_back(present); };
  callbacks.shortcut = [&seen](const Shortcut& s, bool pressed) {
    if (seen.on_shortcut) seen.on_shortcut(s, pressed);
  };
  callbacks.shortcut_failed = [&seen](const Shortcut& s, const std::string& why) {
    // The key's text comes before the first colon, which the portal test relies on to cut the
    // reason off.
    seen.failed.push_back(s.text + ": " + why);
  };
  return std::make_unique<DesktopServices>(std::move(options), global_shortcuts(false), std::move(callbacks));
}

TEST(DesktopTrayHost, OnlyAWatcherOnTheBusCountsAsATrayHost) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is needed for this test (Debian package dbus-daemon)";
  testing::SilentBus silent;
  DesktopStub watcher(bus.address(), DesktopStubOptions().with_tray_watcher());
  ASSERT_TRUE(watcher.ready());
  // A second bus of its own, since the watcher on the first would otherwise be found in the case
  // that needs none.
  PrivateBus empty_bus;
  struct Case {
    const char* name;
    std::string address;
    bool present;
  } cases[] = {
      {"a watcher answers", bus.address(), true},
      {"a bus without a watcher", empty_bus.address(), false},
      {"no bus at all", kNoBus, false},
      // A bus that takes the connection and never answers is given up on at the limit.
      {"a bus that does not answer", silent.address(), false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a late answer from the previous services can't land in this
    // case's record.
    OwnContext context;
    Seen seen;
    auto services = start(c.address, true, seen);
    ASSERT_TRUE(spin_until([&] { return !seen.tray.empty(); })) << c.name;
    // Compares the whole list, so a wrong first report that is corrected later fails as well.
    EXPECT_EQ(seen.tray, std::vector<bool>{c.present}) << c.name;
    EXPECT_EQ(services->tray_host(), c.present) << c.name;
  }
}

TEST(DesktopTrayHost, AWatcherThatComesOrGoesLaterIsSeen) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  OwnContext context;
  Seen seen;
  auto services = start(bus.address(), true, seen);
  // The first report has to be in before the watcher starts; otherwise the opening false could be
  // missing from the sequence checked at the end.
  ASSERT_TRUE(spin_until([&] { return seen.tray.size() == 1; }));
  {
    // The stub lives only to the end of this block, and its destruction is the departure that the
    // third report stands for.
    DesktopStub watcher(bus.address(), DesktopStubOptions().with_tray_watcher());
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(spin_until([&] { return seen.tray.size() == 2; }));
    EXPECT_TRUE(services->tray_host());
  }
  ASSERT_TRUE(spin_until([&] { return seen.tray.size() == 3; }));
  EXPECT_EQ(seen.tray, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(services->tray_host());
}

// A session bus slow to answer (a busy login) or not there yet when the program starts is
// a desktop without a tray for the moment only: once the bus answers, the tray host and the
// portal are taken, however late that is.
TEST(DesktopTrayHost, ABusThatAnswersLateStillGivesTheTrayAndThePortal) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is needed for this test (Debian package dbus-daemon)";
  DesktopStub desktop(bus.address(), DesktopStubOptions().with_tray_watcher().with_portal(Portal::with_shortcuts));
  ASSERT_TRUE(desktop.ready());
  // Five times the limit the services give the bus at first.
  testing::LateBus late(bus.address(), std::chrono::milliseconds(1500));
  // The process id keeps test runs that go on at the same time from sharing the path.
  const auto missing = std::filesystem::temp_directory_path() / ("parlova-bus-later-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"a bus that answers late", late.address()},
      {"a bus that is not there yet", "unix:path=" + missing.string()},
  };
  for (const auto& c : cases) {
    OwnContext context;
    Seen seen;
    // Without X11, so that the shortcuts depend on the bus too and the portal can be seen to be
    // taken up late.
    auto services = start(c.address, false, seen);
    ASSERT_TRUE(spin_until([&] { return !seen.tray.empty(); })) << c.name;
    EXPECT_EQ(seen.tray, std::vector<bool>{false}) << c.name;
    // With no bus in time the shortcuts settle on none instead of staying pending; the check
    // further down shows that this isn't final.
    EXPECT_EQ(services->shortcuts().way, ShortcutWay::none) << c.name;
    // The missing bus comes up a second after the start.
    if (c.address != late.address()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Takes the bare socket path out of the address: "unix:path=/tmp/b,guid=1" is cut at the
      // comma to "unix:path=/tmp/b", then the prefix is dropped and "/tmp/b" is left. Without a
      // comma, find gives npos and the whole address is kept. The address must begin with
      // "unix:path=".
      const std::string socket = bus.address().substr(0, bus.address().find(',')).substr(std::string("unix:path=").size());
      // The link makes the address that failed at the start lead to the running bus, without
      // starting a second one.
      ASSERT_EQ(::symlink(socket.c_str(), missing.c_str()), 0) << c.name;
    }
    // Exactly two reports are expected, the early false and the late true; attempts that fail in
    // between must not be reported.
    EXPECT_TRUE(spin_until([&] { return seen.tray.size() == 2; })) << c.name;
    EXPECT_EQ(seen.tray, (std::vector<bool>{false, true})) << c.name;
    EXPECT_TRUE(services->tray_host()) << c.name;
    EXPECT_TRUE(spin_until([&] { return services->shortcuts().way == ShortcutWay::portal; })) << c.name;
    ::unlink(missing.c_str());
  }
}

TEST(DesktopShortcuts, WithoutX11TheyAreAskedOfThePortal) {
  using Bound = DesktopStub::Bound;
  // In the rows, unavailable holds shortcut ids such as "widget", while failed_keys holds key
  // texts such as "Ctrl+Shift+W". When no way is found at all, both keys are reported as failed
  // but unavailable stays empty.
  struct Case {
    const char* name;
    bool bus;
    DesktopStubOptions desktop;
    ShortcutWay way;
    std::vector<std::string> unavailable;
    std::vector<std::string> failed_keys;
    // What the portal was asked to bind as id, description and trigger. It is filled even when the
    // user cancels, because the request had already been made.
    std::vector<Bound> asked;
  } cases[] = {
      {"the portal gives both",
       true,
       DesktopStubOptions().with_portal(Portal::with_shortcuts),
       ShortcutWay::portal,
       {},
       {},
       {{"record", "Record / stop", "CTRL+SHIFT+r"}, {"widget", "Show / hide widget", "CTRL+SHIFT+w"}}},
      {"the user gives keys to one",
       true,
       DesktopStubOptions().with_portal(Portal::with_shortcuts).giving_keys_to({"record"}),
       ShortcutWay::portal,
       {"widget"},
       {"Ctrl+Shift+W"},
       {{"record", "Record / stop", "CTRL+SHIFT+r"}, {"widget", "Show / hide widget", "CTRL+SHIFT+w"}}},
      {"the user cancels",
       true,
       DesktopStubOptions().with_portal(Portal::with_shortcuts).answering_bind(1),
       ShortcutWay::none,
       {},
       {"Ctrl+Shift+R", "Ctrl+Shift+W"},
       {{"record", "Record / stop", "CTRL+SHIFT+r"}, {"widget", "Show / hide widget", "CTRL+SHIFT+w"}}},
      {"a portal without global shortcuts",
       true,
       DesktopStubOptions().with_portal(Portal::without_shortcuts),
       ShortcutWay::none,
       {},
       {"Ctrl+Shift+R", "Ctrl+Shift+W"},
       {}},
      {"no portal", true, {}, ShortcutWay::none, {}, {"Ctrl+Shift+R", "Ctrl+Shift+W"}, {}},
      {"no bus", false, {}, ShortcutWay::none, {}, {"Ctrl+Shift+R", "Ctrl+Shift+W"}, {}},
  };
  for (const auto& c : cases) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    DesktopStub desktop(bus.address(), c.desktop);
    ASSERT_TRUE(desktop.ready()) << c.name;
    OwnContext context;
    Seen seen;
    auto services = start(c.bus ? bus.address() : kNoBus, false, seen);
    // Read before anything spins the context: the portal's answer can only come later, so the
    // state right after the start must be pending, even without a bus.
    EXPECT_EQ(services->shortcuts().way, ShortcutWay::pending) << c.name;
    ASSERT_TRUE(spin_until([&] { return services->shortcuts().way != ShortcutWay::pending; })) << c.name;
    auto status = services->shortcuts();
    EXPECT_EQ(status.way, c.way) << c.name;
    EXPECT_EQ(status.unavailable, c.unavailable) << c.name;
    std::vector<std::string> failed_keys;
    // Keeps the key only: "Ctrl+Shift+W: some reason" becomes "Ctrl+Shift+W", so the wording of
    // the reasons isn't fixed here.
    for (const auto& f : seen.failed) failed_keys.push_back(f.substr(0, f.find(':')));
    EXPECT_EQ(failed_keys, c.failed_keys) << c.name;
    EXPECT_EQ(desktop.bound(), c.asked) << c.name;
    // Registration is expected from a portal without global shortcuts too, so it must not depend
    // on the bind; with no portal or no bus there is nobody to register with.
    if (c.desktop.portal != Portal::absent && c.bus) {
      EXPECT_EQ(desktop.registered_app_ids(), std::vector<std::string>{"com.parlova.app"}) << c.name;
    }
  }
}

TEST(DesktopShortcuts, PortalActivationsToggleTheRecordingAndTheWidget) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  DesktopStub desktop(bus.address(), DesktopStubOptions().with_portal(Portal::with_shortcuts));
  ASSERT_TRUE(desktop.ready());
  App app;
  auto windows = std::make_shared<testing::FakeWindowHost>();
  auto& widget = windows->add("widget");
  app.set_window_host(windows);
  // Subscribed before the services start, so that no event of a press can be missed.
  auto events = app.events().subscribe("main");

  OwnContext context;
  Seen seen;
  int calls = 0;
  seen.on_shortcut = [&](const Shortcut& s, bool pressed) {
    // Counts what the services deliver, apart from what the handler makes of it; the release is
    // told from the foreign press by this count.
    ++calls;
    handle_global_shortcut(app, s, pressed);
  };
  auto services = start(bus.address(), false, seen);
  ASSERT_TRUE(spin_until([&] { return services->shortcuts().way == ShortcutWay::portal; }));

  std::optional<EmittedEvent> event;
  desktop.press("record", true);
  // The event is taken off the queue inside the condition, so the loop keeps it for the check that
  // follows and leaves the queue empty.
  ASSERT_TRUE(spin_until([&] { return (event = events->try_next()).has_value(); }));
  EXPECT_EQ(event->name, "global-record-toggle");

  // A release, and a press for a session that is not the program's, change nothing.
  desktop.press("record", false);
  // The third argument makes the press come from a foreign session.
  desktop.press("record", true, true);
  desktop.press("widget", true);
  ASSERT_TRUE(spin_until([&] { return widget.visible; }));
  // Three of the four presses and releases sent so far arrive: record down, record up and widget
  // down. The foreign one is dropped before the callback. The widget's press was sent last, so
  // waiting for its effect gives the others time to show up first.
  EXPECT_EQ(calls, 3);
  // The release did reach the handler, yet it must not emit a second toggle.
  EXPECT_FALSE(events->try_next());
  // The same key hides the widget again, which shows that a press toggles and doesn't just show.
  desktop.press("widget", true);
  ASSERT_TRUE(spin_until([&] { return !widget.visible; }));
}

TEST(DesktopShortcuts, OnX11TheKeysAreGrabbedAndThePortalIsLeftAlone) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  DesktopStub desktop(bus.address(), DesktopStubOptions().with_tray_watcher().with_portal(Portal::with_shortcuts));
  ASSERT_TRUE(desktop.ready());
  OwnContext context;
  Seen seen;
  std::vector<std::string> grabbed;
  auto services = start(bus.address(), true, seen, [&](const Shortcut& s) -> std::optional<std::string> {
    grabbed.push_back(s.text);
    // Refusing the first key must not stop the second from being tried, nor change the way: it
    // stays x11 with only "record" unavailable.
    if (s.key == 'r') return "the key combination is already taken by another program";
    return std::nullopt;
  });
  // Known at once: grabs need no bus.
  EXPECT_EQ(services->shortcuts().way, ShortcutWay::x11);
  // No spinning comes before these checks, so the grabs and their failures have to be complete
  // when the constructor returns.
  EXPECT_EQ(services->shortcuts().unavailable, std::vector<std::string>{"record"});
  EXPECT_EQ(grabbed, (std::vector<std::string>{"Ctrl+Shift+R", "Ctrl+Shift+W"}));
  EXPECT_EQ(seen.failed,
            std::vector<std::string>{"Ctrl+Shift+R: the key combination is already taken by another program"});
  // Another program that does ask the portal, started later: once it has its keys, a
  // request of the first would have been answered too.
  Seen other_seen;
  auto other = start(bus.address(), false, other_seen);
  ASSERT_TRUE(spin_until([&] { return other->shortcuts().way == ShortcutWay::portal; }));
  EXPECT_EQ(services->shortcuts().way, ShortcutWay::x11);
  // Four entries here would mean that the X11 services had asked the portal as well.
  EXPECT_EQ(desktop.bound().size(), 2u);  // the other program's two alone
  EXPECT_EQ(desktop.registered_app_ids().size(), 1u);
}

// A desktop whose notices may come from any thread.
class NoticeDesktop final : public testing::FakeDesktop {
 public:
  void notify(const std::string& title, const std::string& body) override {
    // Thrown before anything is stored, so a refused notice never appears in notices().
    if (no_service) throw std::runtime_error("org.freedesktop.Notifications was not provided by any .service files");
    std::lock_guard lock(mutex_);
    notices_.push_back(title + "|" + body);
  }
  // Atomic because the test's thread sets it while notify may read it on a runtime thread, outside
  // the mutex.
  std::atomic<bool> no_service{false};
  std::vector<std::string> notices() {
    // The list is copied under the lock, so the caller's copy can't change while it is being
    // compared.
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

// The notices sent for the closes so far: a notice is sent from a task of the program's
// runtime, so once the runtime has no task left, none of them can come any more, however
// late.
std::vector<std::string> notices_sent(App& app, NoticeDesktop& desktop) {
  // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void. After a
  // timeout the test is marked as failed but still goes on with the notices so far.
  EXPECT_TRUE(app.runtime().wait_idle(std::chrono::seconds(20))) << "the runtime never went idle";
  return desktop.notices();
}

// Title and body joined with "|", the form in which NoticeDesktop stores a notice; the whole text
// must match.
constexpr const char* kStillRecording =
    "Parlova is still recording|The window was minimised so that the recording goes on. Stop the recording, then "
    "close the window to quit Parlova.";
constexpr const char* kStillRecordingEs =
    "Parlova sigue grabando|La ventana se ha minimizado para que la grabación siga. Detén la grabación y cierra la "
    "ventana para salir de Parlova.";

// The order of the members matters: windows must exist before main is bound to one of its windows,
// and app before close, which is built from it. Members are destroyed in reverse, so close goes
// before the app.
struct CloseRun {
  testing::TempHome home;
  App app;
  std::shared_ptr<testing::FakeWindowHost> windows = std::make_shared<testing::FakeWindowHost>();
  std::shared_ptr<NoticeDesktop> desktop = std::make_shared<NoticeDesktop>();
  // Refers to a window that windows owns, and is valid as long as that host lives.
  testing::FakeWindow& main;
  std::shared_ptr<RecordingSessions> sessions = std::make_shared<RecordingSessions>();
  std::shared_ptr<RecordingMirrorStore> mirror = std::make_shared<RecordingMirrorStore>();
  int quits = 0;
  // Quitting is only counted, so a test can go on after a close that would end the program.
  MainWindowClose close{app, [this] { ++quits; }};

  CloseRun() : main(windows->add("main")) {
    app.set_window_host(windows);
    app.set_desktop(desktop);
    // The App gets the same shared objects that the tests hold, so a session added or a state
    // published by a test is what the next close sees.
    app.states().manage(sessions);
    app.states().manage(mirror);
    // Starts visible, as a window has to be before a user can close it.
    main.visible = true;
  }
  void open_session(const std::string& id) {
    insert_session(*sessions, std::make_shared<RecordingSession>(id, home.path() / (id + ".wav"), -1));
  }
  void publish(bool recording, bool paused) {
    **mirror->value.lock() = RecordingMirror{recording, paused, 1.0, std::nullopt};
  }
};

TEST(MainWindowClose, WithATrayHostItHidesAndWithoutOneTheProgramEnds) {
  for (bool tray : {true, false}) {
    CloseRun run;
    run.desktop->tray_host = tray;
    run.close();
    // A program that ends makes no window call at all: without a tray host the list stays empty
    // and the quit count is 1.
    EXPECT_EQ(run.main.calls, tray ? std::vector<std::string>{"hide"} : std::vector<std::string>{}) << tray;
    EXPECT_EQ(run.quits, tray ? 0 : 1) << tray;
    // Nothing is recorded here, so neither outcome may send a notice.
    EXPECT_EQ(notices_sent(run.app, *run.desktop), std::vector<std::string>{}) << tray;
  }
}

// Without a tray host a close never ends a recording: the window is minimised and the user
// told once that the recording goes on; once it is over, a close ends the program.
TEST(MainWindowClose, WithoutATrayHostARecordingKeepsTheProgramAndIsToldOnce) {
  struct Case {
    const char* name;
    // Each row sets just one of the three signs, which shows that any one of them is enough to
    // hold the program back.
    bool session;
    bool recording, paused;  // as the page published them
  } cases[] = {
      {"a session is open", true, false, false},
      {"the page records", false, true, false},
      {"the page has paused", false, false, true},
  };
  for (const auto& c : cases) {
    CloseRun run;
    if (c.session) run.open_session("rec-1");
    run.publish(c.recording, c.paused);
    run.close();
    // The second close is minimised like the first but adds no notice: two window calls, one text.
    run.close();
    EXPECT_EQ(run.main.calls, (std::vector<std::string>{"minimize", "minimize"})) << c.name;
    EXPECT_EQ(run.quits, 0) << c.name;
    EXPECT_EQ(notices_sent(run.app, *run.desktop), std::vector<std::string>{kStillRecording}) << c.name;

    // The recording ends: the next close ends the program.
    if (c.session) forget_session(*run.sessions, "rec-1");
    // Both flags are cleared in the session case as well, where they were never set; what ends
    // that recording is forgetting the session.
    run.publish(false, false);
    run.close();
    EXPECT_EQ(run.quits, 1) << c.name;
    // Still the two calls from before, so the last close quit without minimising again.
    EXPECT_EQ(run.main.calls.size(), 2u) << c.name;
  }
}

// A session that has taken no audio for a while (its page stuck, its sound gone) is no
// recording that runs: a close is not held back for it, nor is the user told it goes on.
TEST(MainWindowClose, ASessionThatTakesNoAudioIsNoRecordingThatGoesOn) {
  CloseRun run;
  auto session = std::make_shared<RecordingSession>("rec-1", run.home.path() / "rec-1.wav", -1);
  // One second beyond the limit, so the session counts as quiet however fast the test runs.
  const auto long_ago = std::chrono::steady_clock::now() - kSessionQuietLimit - std::chrono::seconds(1);
  // Both times are kept as raw steady_clock ticks. The opening is moved back along with the last
  // block, so that the session doesn't look newly opened.
  session->opened_at = long_ago.time_since_epoch().count();
  session->last_block = long_ago.time_since_epoch().count();
  insert_session(*run.sessions, session);
  run.close();
  EXPECT_EQ(run.quits, 1);
  EXPECT_EQ(run.main.calls, std::vector<std::string>{});
  EXPECT_EQ(notices_sent(run.app, *run.desktop), std::vector<std::string>{});
}

// A desktop with no notification service: the notice is kept for the page, which is told,
// and each kept notice is handed out once.
TEST(MainWindowClose, WithoutANotificationServiceThePageIsGivenTheNotice) {
  CloseRun run;
  // Must be set before the close, because the notice is tried from a runtime task soon after it.
  run.desktop->no_service = true;
  auto events = run.app.events().subscribe("main");
  run.open_session("rec-1");
  run.close();
  // Also serves as the wait: once the runtime is idle the failed attempt is over and the notice
  // has been kept, so it can be taken next.
  EXPECT_EQ(notices_sent(run.app, *run.desktop), std::vector<std::string>{});
  auto kept = run.app.take_kept_notices();
  // ASSERT, since the lines below index the first notice.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, "recording-goes-on");
  EXPECT_EQ(kept[0].title + "|" + kept[0].body, kStillRecording);
  EXPECT_TRUE(run.app.take_kept_notices().empty());
  // The loop empties the queue and accepts the event at any place in it, because other events may
  // have been sent as well.
  bool told = false;
  while (auto e = events->try_next()) told = told || e->name == "notices:kept";
  EXPECT_TRUE(told);
}

TEST(MainWindowClose, ANewRecordingIsToldOfAgainAndInTheUsersLanguage) {
  CloseRun run;
  // Saved before the first close, since the notice's language is taken from the stored settings;
  // an empty optional means the save succeeded.
  ASSERT_TRUE(save_app_config(Json{{"appearance", {{"locale", "es"}}}}) == std::nullopt);
  run.open_session("rec-1");
  run.close();
  ASSERT_EQ(notices_sent(run.app, *run.desktop), std::vector<std::string>{kStillRecordingEs});
  forget_session(*run.sessions, "rec-1");
  // No close falls between the end of the first recording and the start of this one, so the new
  // session alone must make the notice due again.
  run.open_session("rec-2");
  run.close();
  run.close();
  // Three closes give two notices, one for each recording.
  EXPECT_EQ(notices_sent(run.app, *run.desktop), (std::vector<std::string>{kStillRecordingEs, kStillRecordingEs}));
  EXPECT_EQ(run.quits, 0);
}

// Without the tray nothing else could show a hidden main window again.
TEST(MainWindowClose, ATrayHostThatGoesShowsTheHiddenMainWindow) {
  // Only the row where the host is gone and the window hidden may touch the window; the list also
  // fixes the order of the calls, with focus last.
  struct Case {
    bool present;
    bool visible;
    std::vector<std::string> calls;
    bool visible_after;
  } cases[] = {
      {false, false, {"unminimize", "show", "focus"}, true},
      {false, true, {}, true},
      {true, false, {}, false},
  };
  for (const auto& c : cases) {
    CloseRun run;
    // Replaces the visible state that CloseRun sets by default.
    run.main.visible = c.visible;
    // Called directly with the new state, so no bus or services are involved.
    tray_host_changed(run.app, c.present);
    EXPECT_EQ(run.main.calls, c.calls) << c.present << c.visible;
    EXPECT_EQ(run.main.visible, c.visible_after) << c.present << c.visible;
  }
}

}  // namespace
}  // namespace parlova
