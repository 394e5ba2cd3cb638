/*
 * Runs the system commands by name through a test core, as a page would, and checks both the
 * answer and what reached the desktop or the windows. The fakes record the calls they get and
 * answer from fields that a test sets beforehand, so no real window, dialog or opener is involved.
 * Tests that need a desktop build a core with both fakes attached; those for running headless use
 * the plain core. Each test builds its own core, and loops that reuse one clear the recorded calls
 * between cases. The tray and shortcut handlers are called directly, and their events are read
 * from a subscription taken beforehand.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "lib.h"
#include "platform/autostart.h"
#include "support/fakes.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using testing::FakeDesktop;
using testing::FakeWindowHost;
using testing::TestCore;

// A test core with a fake desktop and a fake window host attached. The fakes are shared with the
// app, so a test can change an answer through desktop or windows after construction and read back
// what the app asked for. A plain TestCore has neither attached.
struct DesktopCore : TestCore {
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeWindowHost> windows = std::make_shared<FakeWindowHost>();
  DesktopCore() {
    app.set_desktop(desktop);
    app.set_window_host(windows);
  }
  std::filesystem::path home_dir() const { return home.path() / "home"; }
  // Puts a file below the home directory, making the folders on the way, and returns its full path
  // for use as a command argument. The bytes are written unchanged, which the encoding cases rely
  // on.
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = home_dir() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// The limit counts bytes and is inclusive: 262144 bytes are read, 262145 are refused with both
// numbers in the message. An empty file is a valid answer, not an error. The last case ends in a
// lone E9 byte, which is Latin-1 and not UTF-8, so it is refused rather than repaired.
TEST(ReadTextFile, SizeLimitAndEncoding) {
  DesktopCore core;
  struct Case {
    std::string content;
    int status;
    std::string answer;  // empty: the content itself
  } cases[] = {
      {std::string(262144, 'a'), 200, ""},
      {std::string(262145, 'a'), 400, "file too large (262145 bytes, max 262144)"},
      {"", 200, ""},
      {"\xEF\xBB\xBFline\r\n", 200, ""},  // byte-order mark and line ends stay
      {"caf\xE9", 400, "stream did not contain valid UTF-8"},
  };
  // Numbers the files, so that each case reads its own and not one left by the case before.
  int i = 0;
  for (const auto& c : cases) {
    auto path = core.write("docs/f" + std::to_string(i++) + ".txt", c.content);
    auto r = core.invoke("read_text_file", {{"path", path.string()}});
    EXPECT_EQ(r.status, c.status) << path;
    // An empty answer stands for the content only when the status is 200; a refused case is
    // compared with its message.
    EXPECT_EQ(r.value, Json(c.answer.empty() && c.status == 200 ? c.content : c.answer)) << path;
  }
  EXPECT_EQ(core.invoke("read_text_file", {{"path", (core.home_dir() / "missing.txt").string()}}).value,
            Json("file does not exist"));
}

TEST(ReadTextFile, ReadsAnyRegularFileButNeverAPipeOrDevice) {
  DesktopCore core;
  auto outside = core.home.path() / "elsewhere.md";
  std::ofstream(outside) << "# notes";
  auto inside = core.write("a/b.md", "ok");
  // The link sits in the home directory but leads out of it; it is to be followed like the file
  // itself.
  std::filesystem::create_symlink(outside, core.home_dir() / "link.md");
  // Stops the test if the pipe cannot be made, as its case below would then only test a missing
  // file.
  ASSERT_EQ(::mkfifo((core.home_dir() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    Json answer;
    int status = 200;
  } cases[] = {
      {inside.string(), "ok"},
      {(core.home_dir() / "a" / ".." / "a" / "b.md").string(), "ok"},
      {outside.string(), "# notes"},
      {(core.home_dir() / "link.md").string(), "# notes"},
      // A pipe without a writer and an endless device would both keep the command waiting.
      {(core.home_dir() / "pipe").string(), "not a regular file: " + (core.home_dir() / "pipe").string(), 400},
      {"/dev/zero", "not a regular file: /dev/zero", 400},
      {(core.home_dir() / "a").string(), "Is a directory", 400},
      {"", "file does not exist", 400},
  };
  for (const auto& c : cases) {
    auto r = core.invoke("read_text_file", {{"path", c.path}});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.value, c.answer) << c.path;
  }
  // The dialog hands its filters to the desktop and answers the picked path.
  core.desktop->next_pick = std::vector<std::string>{outside.string()};
  auto picked = core.invoke("plugin:dialog|open", {{"options", {{"filters", {{{"name", "Text"}, {"extensions", {"md", "txt"}}}}}}}});
  EXPECT_EQ(picked.value, Json(outside.string()));
  EXPECT_EQ(core.desktop->last_open.filters.at(0).extensions, (std::vector<std::string>{"md", "txt"}));
}

// The secrets are reached in four ways: by name, through links, through an open descriptor, and
// through the process's own entries in /proc. All of these must be refused with the same message,
// while a harmless file in the same settings folder stays readable, so the refusal cannot simply
// cover the whole folder.
TEST(ReadTextFile, NeverHandsOutTheProgramsOwnSecrets) {
  DesktopCore core;
  const auto settings = core.home.path() / "config" / "Parlova";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "api-keys.json") << R"({"openai":"sk-secret"})";
  std::ofstream(settings / "device_token") << "token-secret";
  std::ofstream(settings / ".api-keys.json.Ab12Cd") << R"({"openai":"sk-secret"})";
  // Copies a save cut short or an editor left: every name a temporary of a key file may have.
  const char* copies[] = {"api-keys.json.tmp", ".api-keys.json.tmp", "api-keys.json~", "#api-keys.json#",
                          ".api-keys.json.swp", "device_token.tmp", ".device_token.Zx81Qp"};
  for (const char* copy : copies) std::ofstream(settings / copy) << R"({"openai":"sk-secret"})";
  std::ofstream(settings / "appConfig.json") << "{}";
  std::filesystem::create_symlink(settings / "api-keys.json", core.home_dir() / "keys.txt");
  std::filesystem::create_directories(core.home_dir());
  // A hard link has no target to resolve: its path stays token.txt. This case passes only if the
  // check looks at more than the resolved name.
  std::filesystem::create_hard_link(settings / "device_token", core.home_dir() / "token.txt");
  // Kept open until all cases have run, because the /proc/self/fd and /dev/fd paths lead to the
  // key file only while the descriptor exists.
  const int held = ::open((settings / "api-keys.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string pid = std::to_string(::getpid());
  // The message repeats the path as it was asked for: for keys.txt it names the link and not the
  // key file behind it.
  const std::string refused = " holds the program's own secrets";
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {
      {(settings / "api-keys.json").string(), true},
      {(settings / "device_token").string(), true},
      {(settings / ".api-keys.json.Ab12Cd").string(), true},
      {(settings / "api-keys.json.tmp").string(), true},
      {(settings / ".api-keys.json.tmp").string(), true},
      {(settings / "api-keys.json~").string(), true},
      {(settings / "#api-keys.json#").string(), true},
      {(settings / ".api-keys.json.swp").string(), true},
      {(settings / "device_token.tmp").string(), true},
      {(settings / ".device_token.Zx81Qp").string(), true},
      {(core.home_dir() / "keys.txt").string(), true},
      {(core.home_dir() / "token.txt").string(), true},
      {"/proc/self/fd/" + std::to_string(held), true},
      {"/dev/fd/" + std::to_string(held), true},
      {"/proc/self/environ", true},
      {"/proc/" + pid + "/environ", true},
      {"/proc/thread-self/environ", true},
      {"/proc/self/cmdline", true},
      // What the user's own files and the system's public ones are stays readable.
      {(settings / "appConfig.json").string(), false},
      {"/proc/version", false},
  };
  for (const auto& c : cases) {
    auto r = core.invoke("read_text_file", {{"path", c.path}});
    if (c.secret) {
      EXPECT_EQ(r.status, 400) << c.path;
      EXPECT_EQ(r.value, Json("access denied: " + c.path + refused)) << c.path;
    } else {
      // The answer is printed on failure, since it says why a file that should be readable was
      // refused.
      EXPECT_EQ(r.status, 200) << c.path << " " << to_json_text(r.value);
    }
  }
  ::close(held);
}

// Paths go to the opener as given, so the one with ".." in it must arrive unresolved and the one
// with a semicolon as a single string. The exception is a leading dash, which an opener could take
// for an option: "--help" becomes "./--help". An empty path is refused before the desktop is
// asked.
TEST(OpenFolder, HandsFoldersAndFilesToTheSystemOpener) {
  DesktopCore core;
  auto file = core.write("docs/report.txt", "x");
  std::filesystem::create_directories(core.home_dir() / "docs" / "sub");
  auto climbing = (core.home_dir() / "docs" / "sub" / ".." / "sub").string();
  auto missing = (core.home_dir() / "nowhere").string();
  struct Case {
    std::string path;
    std::string opened;  // empty: refused
  } cases[] = {
      {(core.home_dir() / "docs").string(), (core.home_dir() / "docs").string()},
      {file.string(), file.string()},
      {climbing, climbing},
      // Not checked here: the opener reports what it cannot open.
      {missing, missing},
      {"report; rm -rf ~", "report; rm -rf ~"},
      {"--help", "./--help"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The list grows with each call, so it is emptied to compare the whole of it with this case's
    // one path.
    core.desktop->opened.clear();
    auto r = core.invoke("open_folder", {{"path", c.path}});
    EXPECT_EQ(r.status, c.opened.empty() ? 400 : 200) << c.path;
    // A refusal has to leave the list empty as well: an error status after the folder had opened
    // would not do.
    EXPECT_EQ(core.desktop->opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened})
        << c.path;
  }
}

// Covers the ways an id can turn out: left out or null opens the folder, a known id selects its
// file, an unknown one falls back to the folder, and one that is no plain file name is an error.
TEST(OpenRecordingsFolder, SelectsTheRecordingOrOpensTheFolder) {
  DesktopCore core;
  auto folder = core.home_dir() / "Parlova" / "Recordings";
  const std::string id = "0b7e4c1a-9f2d-4c8e-a1b2-3c4d5e6f7a8b";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (id + ".wav")) << "x";
  // The same recording in two formats, to see which of them is selected.
  std::ofstream(folder / (id + ".webm")) << "x";

  for (const Json& args : {Json::object(), Json{{"recordingId", nullptr}}}) {
    core.desktop->opened.clear();
    EXPECT_EQ(core.invoke("open_recordings_folder", args).status, 200);
    EXPECT_EQ(core.desktop->opened, (std::vector<std::string>{folder.string()}));
  }
  EXPECT_EQ(core.invoke("open_recordings_folder", {{"recordingId", id}}).status, 200);
  // With both files there, the .webm is selected and not the .wav.
  EXPECT_EQ(core.desktop->revealed, (std::vector<std::string>{(folder / (id + ".webm")).string()}));
  core.desktop->opened.clear();
  // Differs from the id above in its first digit only, so no file matches and the folder is opened
  // instead.
  core.invoke("open_recordings_folder", {{"recordingId", "9b7e4c1a-9f2d-4c8e-a1b2-3c4d5e6f7a8b"}});
  EXPECT_EQ(core.desktop->opened, (std::vector<std::string>{folder.string()}));
  // A legacy recording's id need not be a UUID; one that is no plain file name names no file.
  std::ofstream(folder / "Weekly sync.wav") << "x";
  EXPECT_EQ(core.invoke("open_recordings_folder", {{"recordingId", "Weekly sync"}}).status, 200);
  EXPECT_EQ(core.desktop->revealed.back(), (folder / "Weekly sync.wav").string());
  // These do not fall back to the folder. An empty string counts as a bad id, unlike null, which
  // counts as none.
  for (const char* bad : {"../../etc/passwd", "a/b", "..", ""}) {
    EXPECT_EQ(core.invoke("open_recordings_folder", {{"recordingId", bad}}).status, 400) << bad;
  }
}

// Walks through three unrelated commands on one core. The order matters for start at login: the
// entry must be read between switching it on and switching it off, since switching off removes the
// file.
TEST(SystemCommands, SettingsNotificationsAndStartAtLogin) {
  DesktopCore core;
  EXPECT_EQ(core.invoke("open_system_settings", {{"settingsType", "microphone"}}).value, Json(true));
  core.desktop->has_sound_settings = false;
  // A desktop without sound settings is an ordinary answer of false, not an error.
  EXPECT_EQ(core.invoke("open_system_settings", {{"settingsType", "microphone"}}).value, Json(false));
  core.desktop->has_sound_settings = true;
  // The desktop has its settings again, so this false comes from the name alone: its case must
  // match.
  EXPECT_EQ(core.invoke("open_system_settings", {{"settingsType", "Microphone"}}).value, Json(false));

  auto r = core.invoke("show_notification", {{"title", "t"}});
  // The missing argument is named in the text, which is compared in full, so a change of wording
  // breaks this test.
  EXPECT_EQ(r.value, Json("invalid args `body` for command `show_notification`: command show_notification missing "
                          "required key body"));
  EXPECT_EQ(core.invoke("show_notification", {{"title", "t"}, {"body", "b"}}).value, Json(nullptr));

  auto entry = platform::autostart_entry_path();
  EXPECT_EQ(core.invoke("set_auto_launch", {{"enabled", true}}).status, 200);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\""), std::string::npos);
  EXPECT_NE(text.find("Type=Application"), std::string::npos);
  EXPECT_EQ(core.invoke("set_auto_launch", {{"enabled", false}}).status, 200);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(core.invoke("set_auto_launch", {{"enabled", false}}).status, 200);  // already off
  // Only a JSON boolean will do; the number 1 is not taken for true.
  EXPECT_EQ(core.invoke("set_auto_launch", {{"enabled", 1}}).status, 400);
}

// Without a desktop that can show it (here, none at all), a notice is kept for the page,
// which takes each once.
TEST(SystemCommands, ANotificationTheDesktopCannotShowIsKeptForThePage) {
  testing::TestCore core;
  // Shows that the list starts out empty, so the notice found below can only come from the call in
  // between.
  EXPECT_EQ(core.invoke("take_kept_notices").value, Json::array());
  EXPECT_EQ(core.invoke("show_notification", {{"title", "Parlova is not recording"}, {"body", "No microphone."}}).status,
            200);
  EXPECT_EQ(core.invoke("take_kept_notices").value,
            Json::array({{{"kind", ""}, {"title", "Parlova is not recording"}, {"body", "No microphone."}}}));
  // Taking the notices has emptied the list.
  EXPECT_EQ(core.invoke("take_kept_notices").value, Json::array());
}

// The third argument of invoke is the label of the window the call comes from; calls without it
// act on "main" here. Each window records the calls it gets, so a command that reached the wrong
// one would show up in that window's list.
TEST(SystemCommands, WindowCommandsActOnTheCallingWindow) {
  DesktopCore core;
  auto& main = core.windows->add("main");
  auto& widget = core.windows->add("widget");
  main.visible = widget.visible = true;
  core.desktop->tray_host = true;
  core.invoke("close_window", Json::object(), "main");
  // The window's own close request, whose handler hides it (see MainWindowClose).
  EXPECT_EQ(main.calls, (std::vector<std::string>{"close"}));
  core.invoke("close_window", Json::object(), "widget");
  EXPECT_EQ(widget.calls, (std::vector<std::string>{"close"}));
  // One command works both ways: the first call maximises the window and the second restores it.
  core.invoke("maximize_window");
  EXPECT_EQ(core.invoke("is_maximized").value, Json(true));
  core.invoke("maximize_window");
  EXPECT_EQ(core.invoke("is_maximized").value, Json(false));
  core.invoke("minimize_window");
  EXPECT_TRUE(main.minimized);
  EXPECT_EQ(core.invoke("plugin:window|start_dragging", Json::object(), "widget").status, 200);
  EXPECT_EQ(widget.calls.back(), "drag");
  // The widget brings the main window forward by naming it.
  EXPECT_EQ(core.invoke("plugin:window|show", {{"label", "main"}}, "widget").status, 200);
  EXPECT_TRUE(main.visible);
  // A label that no window has is an error, and the calling widget is not used in its place.
  EXPECT_EQ(core.invoke("plugin:window|show", {{"label", "other"}}, "widget").status, 400);
}

// The page's close button is the desktop's close request: one handler, given at start-up,
// decides what a close does, with a tray host or without (desktop_bus_test, MainWindowClose).
TEST(SystemCommands, ClosingTheMainWindowIsTheWindowsOwnCloseRequest) {
  for (bool tray_host : {true, false}) {
    // A new core for each round, so that the calls start out empty and exactly one "close" is
    // expected both times.
    DesktopCore core;
    auto& main = core.windows->add("main");
    main.visible = true;
    core.desktop->tray_host = tray_host;
    EXPECT_EQ(core.invoke("close_window", Json::object(), "main").status, 200);
    EXPECT_EQ(main.calls, std::vector<std::string>{"close"}) << tray_host;
  }
}

// The desktop's status is passed on with the way as a lower-case word and the unavailable
// shortcuts as a list, which stays an empty array when there are none. A core without a desktop
// gives the same answer as ShortcutWay::none.
TEST(SystemCommands, GlobalShortcutsStatusSaysWhichWayTheShortcutsWork) {
  struct Case {
    ShortcutsStatus status;
    const char* answer;
  } cases[] = {
      {{ShortcutWay::pending, {}}, R"({"way":"pending","unavailable":[]})"},
      {{ShortcutWay::x11, {"record"}}, R"({"way":"x11","unavailable":["record"]})"},
      {{ShortcutWay::portal, {"record", "widget"}}, R"({"way":"portal","unavailable":["record","widget"]})"},
      {{ShortcutWay::none, {}}, R"({"way":"none","unavailable":[]})"},
  };
  for (const auto& c : cases) {
    DesktopCore core;
    core.desktop->shortcuts = c.status;
    auto r = core.invoke("global_shortcuts_status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value, parse_json(c.answer)) << c.answer;
  }
  // Without a desktop there are none.
  TestCore headless;
  EXPECT_EQ(headless.invoke("global_shortcuts_status").value, parse_json(R"({"way":"none","unavailable":[]})"));
}

// A page in a browser tab (no window of ours) is told so, and hides what cannot act there.
TEST(SystemCommands, WindowHostSaysWhetherThePageHasANativeWindow) {
  DesktopCore core;
  core.windows->add("main");
  EXPECT_EQ(core.invoke("window_host").value, (Json{{"nativeWindow", true}}));
  // A window host is attached but has no window with this label, so the answer depends on the
  // calling window and not just on the host.
  EXPECT_EQ(core.invoke("window_host", Json::object(), "widget").value, (Json{{"nativeWindow", false}}));
  TestCore headless;
  // No window host at all gives the same answer, without an error.
  EXPECT_EQ(headless.invoke("window_host").value, (Json{{"nativeWindow", false}}));
}

// The first part needs a core without a desktop, where a dialog fails with a message instead of
// answering as if nothing had been picked. The second checks which addresses reach the desktop:
// https and mailto do, while a file address, a bare path and a script are refused.
TEST(PlatformOperations, HeadlessDialogsFailAndShellOpensOnlyWebAddresses) {
  TestCore headless;
  auto r = headless.invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json("native dialogs are not available without a window"));

  DesktopCore core;
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {{"https://example.org/help", true},
               {"mailto:someone@example.org", true},
               {"file:///etc/passwd", false},
               {"/usr/bin/xterm", false},
               {"javascript:alert(1)", false}};
  for (const auto& c : cases) {
    core.desktop->opened.clear();
    EXPECT_EQ(core.invoke("plugin:shell|open", {{"url", c.url}}).status, c.opened ? 200 : 400) << c.url;
    // Counts the calls as well as checking the status, so that a refused address is known not to
    // have been opened.
    EXPECT_EQ(core.desktop->opened.size(), c.opened ? 1u : 0u) << c.url;
  }
  // The options are checked by type: the text "yes" is not a boolean, even with a desktop there to
  // show the dialog.
  EXPECT_EQ(core.invoke("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}).status, 400);
}

// The flag selects Spanish. Items are matched by position, so both menus must keep the same order;
// the entries with an empty id and label divide the groups.
TEST(TrayAndShortcuts, MenuLabelsInBothLanguages) {
  auto en = tray_menu_items(false);
  auto es = tray_menu_items(true);
  // Stops here on another count, because the checks below use fixed positions up to 3.
  ASSERT_EQ(en.size(), 7u);
  std::vector<std::string> en_labels, es_labels, ids;
  for (std::size_t i = 0; i < en.size(); ++i) {
    ids.push_back(en[i].id);
    en_labels.push_back(en[i].label);
    es_labels.push_back(es[i].label);
  }
  // The ids do not depend on the language; handle_tray_menu_event takes these same words.
  EXPECT_EQ(ids, (std::vector<std::string>{"record", "", "show", "widget", "folder", "", "quit"}));
  EXPECT_EQ(en_labels, (std::vector<std::string>{"Record now", "", "Show Parlova", "Show widget",
                                                 "Open recordings folder", "", "Quit"}));
  EXPECT_EQ(es_labels, (std::vector<std::string>{"Grabar ahora", "", "Mostrar Parlova", "Mostrar widget",
                                                 "Abrir carpeta de grabaciones", "", "Salir"}));
  EXPECT_EQ(en[0].accelerator, "Ctrl+Shift+R");
  EXPECT_EQ(en[3].accelerator, "Ctrl+Shift+W");
}

// Follows one core through a series of actions, so each step builds on the windows and events the
// last one left. The recording toggle is seen as an event sent to the main window, the widget
// toggle as a change of the widget's visibility.
TEST(TrayAndShortcuts, HandlersToggleRecordingAndWidget) {
  DesktopCore core;
  auto& main = core.windows->add("main");
  auto& widget = core.windows->add("widget");
  // Subscribed before the first action, so that the queue holds whatever the handlers send from
  // then on.
  auto events = core.app.events().subscribe("main");

  handle_global_shortcut(core.app, record_shortcut(), false);  // releases do nothing
  // Nothing should arrive, so this wait runs its full length and is kept short; the waits for an
  // expected event allow a second.
  EXPECT_FALSE(events->next(std::chrono::milliseconds(50)));
  handle_global_shortcut(core.app, record_shortcut(), true);
  auto ev = events->next(std::chrono::seconds(1));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "global-record-toggle");
  EXPECT_EQ(ev->data, "null");
  EXPECT_TRUE(main.calls.empty());  // the shortcut leaves a hidden main window hidden

  handle_global_shortcut(core.app, widget_shortcut(), true);
  EXPECT_TRUE(widget.visible);
  widget.minimized = true;  // a minimised widget counts as visible: the toggle hides it
  handle_global_shortcut(core.app, widget_shortcut(), true);
  EXPECT_FALSE(widget.visible);

  handle_tray_menu_event(core.app, "record");
  EXPECT_TRUE(events->next(std::chrono::seconds(1)));
  // Unlike the shortcut, the tray item also brings the main window forward, in this order. The
  // list was empty until now, so these three calls all come from the tray item.
  EXPECT_EQ(main.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  handle_tray_menu_event(core.app, "folder");
  // The opener is asked for the folder although it does not exist yet.
  EXPECT_EQ(core.desktop->opened.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(core.home_dir() / "Parlova" / "Recordings"));  // not created
  // An unknown id must be ignored; the steps below show that the app still works after it.
  handle_tray_menu_event(core.app, "unknown");

  std::promise<int> exit_code;
  // Quitting is passed to this handler, which hands the code to the test and so keeps the test
  // process running.
  core.app.set_exit_handler([&](int code) { exit_code.set_value(code); });
  handle_tray_menu_event(core.app, "quit");
  auto f = exit_code.get_future();
  // The wait has a limit and stops the test when it runs out, because get() would otherwise block
  // for good if the handler were not called.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
}

// Tries the three ways to toggle the widget, directly, from the tray and by shortcut, with only a
// main window present. The checks come after all three, so one failure does not tell which way
// caused it.
TEST(TrayAndShortcuts, WidgetOperationsDoNothingWithoutAWidget) {
  DesktopCore core;
  auto& main = core.windows->add("main");
  auto events = core.app.events().subscribe("main");
  toggle_widget_window(core.app);
  handle_tray_menu_event(core.app, "widget");
  handle_global_shortcut(core.app, widget_shortcut(), true);
  // No window stands in for the missing widget, none is made, and nothing is announced.
  EXPECT_TRUE(main.calls.empty());
  EXPECT_EQ(core.windows->windows.size(), 1u);
  EXPECT_FALSE(events->next(std::chrono::milliseconds(0)));
  EXPECT_TRUE(core.desktop->opened.empty());
}

}  // namespace
}  // namespace parlova
