#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "util/json.h"
#include "platform/process.h"
#include "support/desktop_bus.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/temp_home.h"
#include "support/xwd_png.h"

// X11 last: its macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlova {
namespace {

// A private X server for the test; it writes its screen to a file, which serves as the
// screenshot.
class XServer {
 public:
  explicit XServer(const std::filesystem::path& screen_dir) {
    auto xvfb = platform::find_program("Xvfb");
    if (!xvfb) return;
    std::filesystem::create_directories(screen_dir);
    server_ = std::make_unique<testing::Program>(
        xvfb->string(), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten",
                                                 "tcp", "-fbdir", screen_dir.string()});
    std::string number = server_->line(std::chrono::seconds(20));
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<testing::Program> server_;
  std::string display_;
};

struct Core {
  std::uint16_t port = 0;
  std::string token;
  testing::HttpResult call(const std::string& command, const Json& args, const std::string& window = "main") {
    return testing::http_request(port, "POST", "/ipc/" + command,
                                 {{"X-Parlova-Token", token}, {"X-Parlova-Window", window}}, to_json_text(args));
  }
};

// The sizes of the icons that the top-level window titled `title` offers the desktop.
std::vector<unsigned long> window_icon_sizes(const std::string& display_name, const std::string& title) {
  std::vector<unsigned long> sizes;
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return sizes;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && sizes.empty(); ++i) {
      char* name = nullptr;
      if (!XFetchName(d, children[i], &name) || !name) continue;
      bool match = title == name;
      XFree(name);
      if (!match) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success && data) {
        // Each icon: width, height, then width × height pixels (32-bit items arrive as longs).
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= items && v[at] > 0;) {
          sizes.push_back(v[at]);
          at += 2 + v[at] * v[at + 1];
        }
        XFree(data);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return sizes;
}

// WebKit's page processes started by the program.
int web_processes_of(pid_t parent) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) ++count;
  }
  return count;
}

// Whether the process has a file whose path contains `part` mapped.
bool maps_file(pid_t pid, const std::string& part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether a connection of the process on the bus exports a tray item (the indicator
// library's objects), which it does only once the indicator exists.
bool exports_tray_item(const std::string& address, pid_t pid) {
  GDBusConnection* bus = testing::connect_to(address);
  if (!bus) return false;
  auto call = [bus](const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                    const char* type) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, "(as)")) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (!found && g_variant_iter_next(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) != pid) continue;
      if (GVariant* xml = call(name, "/org/ayatana/NotificationItem", "org.freedesktop.DBus.Introspectable",
                               "Introspect", nullptr, "(s)")) {
        const gchar* text = nullptr;
        g_variant_get(xml, "(&s)", &text);
        found = std::string(text).find("<node name=") != std::string::npos;
        g_variant_unref(xml);
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return found;
}

// The titles of the windows that asked the window manager to minimise them
// (WM_CHANGE_STATE to the iconic state), as the X server passes such requests on to every
// client that listens on the root window.
class MinimiseRequests {
 public:
  explicit MinimiseRequests(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    change_state_ = XInternAtom(d_, "WM_CHANGE_STATE", False);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MinimiseRequests() {
    if (d_) XCloseDisplay(d_);
  }
  const std::vector<std::string>& titles() {
    while (d_ && XPending(d_)) {
      XEvent event;
      XNextEvent(d_, &event);
      constexpr long kIconicState = 3;
      if (event.type != ClientMessage || event.xclient.message_type != change_state_ ||
          event.xclient.data.l[0] != kIconicState) {
        continue;
      }
      char* name = nullptr;
      titles_.emplace_back(XFetchName(d_, event.xclient.window, &name) && name ? name : "");
      if (name) XFree(name);
    }
    return titles_;
  }

 private:
  Display* d_;
  Atom change_state_ = 0;
  std::vector<std::string> titles_;
};

template <class Condition>
bool eventually(Condition done, std::chrono::seconds cap = std::chrono::seconds(40)) {
  auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool connect(testing::Program& program, Core& core) {
  std::smatch m;
  std::string line = program.line();
  static const std::regex ready(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)");
  if (!std::regex_match(line, m, ready)) return false;
  core.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  core.token = m[2];
  return true;
}

TEST(DesktopWindows, OpenWithTheirConfigurationAndEndOnRequest) {
  testing::TempHome home;
  auto artifacts = std::filesystem::path(PARLOVA_TEST_OUTPUT) / "desktop";
  XServer x(artifacts);
  ASSERT_FALSE(x.display().empty()) << "Xvfb is needed for this test (Debian package xvfb)";

  testing::Program app(PARLOVA_BINARY, {}, {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}});
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();

  // The windows exist once the loop runs; give the window system a moment to map "main".
  Json size;
  for (int i = 0; i < 200; ++i) {
    auto r = core.call("plugin:window|inner_size", Json::object());
    if (r.status == 200) size = parse_json(r.body);
    if (size.is_object() && size["width"].get<double>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(size, parse_json(R"({"width":1080,"height":720})"));
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "true");
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "widget").body, "false");
  // The program's own icon, installed where desktops look for it and given to the window.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data/parlova/icons/hicolor/256x256/apps/com.parlova.app.png"));
  // The size answers before the window system has the window; its icon comes with it.
  std::vector<unsigned long> icon_sizes;
  for (int i = 0; i < 200 && icon_sizes.empty(); ++i) {
    icon_sizes = window_icon_sizes(x.display(), "Parlova");
    if (icon_sizes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (unsigned long size : {16ul, 32ul, 48ul, 256ul}) {
    EXPECT_NE(std::find(icon_sizes.begin(), icon_sizes.end(), size), icon_sizes.end()) << size;
  }
  // Once the page has drawn its version, keep a picture of the window as it was.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(testing::xwd_to_png(artifacts / "Xvfb_screen0", artifacts / "main-window.png"));

  // Not smaller than the minimum size.
  EXPECT_EQ(core.call("plugin:window|set_size", {{"width", 300}, {"height", 200}}).status, 200);
  for (int i = 0; i < 100; ++i) {
    size = parse_json(core.call("plugin:window|inner_size", Json::object()).body);
    if (size["width"].get<double>() != 1080) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(size["width"].get<double>(), 840);
  EXPECT_GE(size["height"].get<double>(), 600);

  // Both pages share one web process, the hidden widget's included: by now the widget's
  // page has been loaded (it waits at most a few seconds for the main page).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(web_processes_of(app.pid()), 1);
  // The window process draws nothing with OpenGL, so no GL driver (nor the compiler a
  // software one brings) is loaded in it; the pages drew all the same.
  for (const char* library : {"/dri/", "libLLVM", "libEGL_mesa"}) EXPECT_FALSE(maps_file(app.pid(), library)) << library;

  // The widget comes and goes. (Closing "main" here, where there is no session bus and so no
  // tray host, would end the program: see the tests below.)
  EXPECT_EQ(core.call("toggle_widget_cmd", Json::object()).status, 200);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "widget").body, "true");
  EXPECT_EQ(core.call("get_app_version", Json::object()).body, "\"1.8.3\"");

  // A second launch ends at once and changes nothing: a hidden main window stays hidden.
  EXPECT_EQ(core.call("plugin:window|hide", Json::object(), "main").status, 200);
  testing::Program second(PARLOVA_BINARY, {}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "false");

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(15)), 0);
}

// A home, a display and a session bus of the test's own, for one run of the program.
struct DesktopRun {
  testing::TempHome home;
  XServer x;
  testing::PrivateBus bus;
  explicit DesktopRun(const char* pictures) : x(std::filesystem::path(PARLOVA_TEST_OUTPUT) / pictures) {}
  bool ready() const { return !x.display().empty() && !bus.address().empty(); }
  std::map<std::string, std::string> environment() const {
    return {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  }
};
constexpr const char* kDesktopNeeds = "Xvfb and dbus-daemon are needed for this test (Debian packages xvfb, dbus-daemon)";

// With a tray host on the session bus the tray icon is made, and closing the main window
// (the page's close button or the system's close request) only hides it.
TEST(DesktopWindows, WithATrayHostClosingHidesAndTheTrayIconIsThere) {
  DesktopRun desktop("desktop-tray");
  ASSERT_TRUE(desktop.ready()) << kDesktopNeeds;
  testing::DesktopStub tray_host(desktop.bus.address(), testing::DesktopStubOptions().with_tray_watcher());
  ASSERT_TRUE(tray_host.ready());

  testing::Program app(PARLOVA_BINARY, {}, desktop.environment());
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();
  ASSERT_TRUE(eventually([&] { return !tray_host.registered_items().empty(); })) << app.stderr_text();
  EXPECT_TRUE(exports_tray_item(desktop.bus.address(), app.pid()));
  // Key grabs on X11.
  Json shortcuts;
  ASSERT_TRUE(eventually([&] {
    shortcuts = parse_json(core.call("global_shortcuts_status", Json::object()).body);
    return shortcuts["way"] != "pending";
  }));
  EXPECT_EQ(shortcuts, parse_json(R"({"way":"x11","unavailable":[]})"));

  EXPECT_EQ(core.call("close_window", Json::object(), "main").status, 200);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "false");
  EXPECT_EQ(core.call("plugin:window|show", Json::object(), "main").status, 200);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "true");
  EXPECT_EQ(core.call("plugin:window|close", Json::object(), "main").status, 200);
  EXPECT_TRUE(eventually([&] { return core.call("plugin:window|is_visible", Json::object(), "main").body == "false"; }));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(15)), 0);
}

// Whether the log says that the desktop has no tray host, read on until it does.
bool logs_no_tray_host(testing::Program& app, std::string& log) {
  return eventually([&] {
    log += app.stderr_text();
    return log.find("[tray] no tray host") != std::string::npos;
  });
}

// Without a tray host nothing could bring a hidden window back, so closing the main window
// ends the program, as a program without a tray does, whichever way it is closed.
TEST(DesktopWindows, WithoutATrayHostClosingTheMainWindowEndsTheProgram) {
  for (const char* close : {"close_window", "plugin:window|close"}) {
    DesktopRun desktop("desktop-no-tray");
    ASSERT_TRUE(desktop.ready()) << kDesktopNeeds;
    testing::Program app(PARLOVA_BINARY, {}, desktop.environment());
    Core core;
    ASSERT_TRUE(connect(app, core)) << app.stderr_text();
    std::string log;
    ASSERT_TRUE(logs_no_tray_host(app, log)) << log;
    EXPECT_FALSE(exports_tray_item(desktop.bus.address(), app.pid())) << close;

    EXPECT_EQ(core.call(close, Json::object(), "main").status, 200) << close;
    EXPECT_EQ(app.wait(std::chrono::seconds(20)), 0) << close << "\n" << log << app.stderr_text();
  }
}

// A close without a tray host never ends a recording: the window is minimised and the user
// is told, once, that the recording goes on. Once it is finished, a close ends the program.
TEST(DesktopWindows, WithoutATrayHostClosingDuringARecordingMinimisesAndSaysSoOnce) {
  DesktopRun desktop("desktop-no-tray-recording");
  ASSERT_TRUE(desktop.ready()) << kDesktopNeeds;
  testing::DesktopStub notices(desktop.bus.address(), testing::DesktopStubOptions().with_notifications());
  ASSERT_TRUE(notices.ready());
  MinimiseRequests minimised(desktop.x.display());

  testing::Program app(PARLOVA_BINARY, {}, desktop.environment());
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();
  std::string log;
  ASSERT_TRUE(logs_no_tray_host(app, log)) << log;
  auto started = core.call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = parse_json(started.body).get<std::string>();

  EXPECT_EQ(core.call("close_window", Json::object(), "main").status, 200);
  EXPECT_TRUE(eventually([&] { return minimised.titles().size() == 1; }));
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "true");
  // The system's close request goes the same way, and is not told of again.
  EXPECT_EQ(core.call("plugin:window|close", Json::object(), "main").status, 200);
  EXPECT_TRUE(eventually([&] { return minimised.titles().size() == 2; }));
  EXPECT_EQ(minimised.titles(), (std::vector<std::string>{"Parlova", "Parlova"}));
  ASSERT_TRUE(eventually([&] { return !notices.notifications().empty(); })) << log << app.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(notices.notifications(),
            std::vector<std::string>{"Parlova is still recording|The window was minimised so that the recording goes "
                                     "on. Stop the recording, then close the window to quit Parlova."});
  EXPECT_EQ(app.wait(std::chrono::milliseconds(100)), -1);
  EXPECT_FALSE(exports_tray_item(desktop.bus.address(), app.pid()));

  auto finished = core.call("finalize_recording", {{"sessionId", id}, {"duration", 0.0}, {"title", "Call"}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(core.call("close_window", Json::object(), "main").status, 200);
  EXPECT_EQ(app.wait(std::chrono::seconds(20)), 0) << log << app.stderr_text();
  EXPECT_EQ(minimised.titles().size(), 2u);
}

// A tray host that goes while the main window is hidden: the window comes back, since
// nothing else could show it now.
TEST(DesktopWindows, ATrayHostThatGoesBringsTheHiddenMainWindowBack) {
  DesktopRun desktop("desktop-tray-gone");
  ASSERT_TRUE(desktop.ready()) << kDesktopNeeds;
  auto tray_host =
      std::make_unique<testing::DesktopStub>(desktop.bus.address(), testing::DesktopStubOptions().with_tray_watcher());
  ASSERT_TRUE(tray_host->ready());

  testing::Program app(PARLOVA_BINARY, {}, desktop.environment());
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();
  ASSERT_TRUE(eventually([&] { return !tray_host->registered_items().empty(); })) << app.stderr_text();
  EXPECT_EQ(core.call("close_window", Json::object(), "main").status, 200);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "main").body, "false");

  tray_host.reset();
  EXPECT_TRUE(eventually([&] { return core.call("plugin:window|is_visible", Json::object(), "main").body == "true"; }))
      << app.stderr_text();
  // Now a close ends the program.
  EXPECT_EQ(core.call("close_window", Json::object(), "main").status, 200);
  EXPECT_EQ(app.wait(std::chrono::seconds(20)), 0) << app.stderr_text();
}

// The items of the tray's menu as the desktop reads them over the bus: each label with the
// keys of its shortcut ("Record now [Control+Shift+r]"), "-" for a separator.
std::vector<std::string> tray_menu_over_bus(const std::string& address, pid_t pid, const std::string& item_path) {
  std::vector<std::string> items;
  GDBusConnection* bus = testing::connect_to(address);
  if (!bus) return items;
  auto call = [bus](const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                    const char* type) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  };
  // The program's connections on the bus (it has more than one).
  std::vector<std::string> owners;
  if (GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, "(as)")) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* who = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!who) continue;
      guint32 owner_pid = 0;
      g_variant_get(who, "(u)", &owner_pid);
      g_variant_unref(who);
      if (static_cast<pid_t>(owner_pid) == pid) owners.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  // The one that exports the item.
  std::string owner, menu_path;
  for (const auto& candidate : owners) {
    if (!menu_path.empty()) break;
    owner = candidate;
    if (GVariant* menu = call(owner.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)")) {
      GVariant* value = nullptr;
      g_variant_get(menu, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) menu_path = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(menu);
    }
  }
  const gchar* no_names[] = {nullptr};
  GVariant* layout = menu_path.empty() ? nullptr
                                       : call(owner.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))");
  if (layout) {
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      std::string text;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
        text = "-";
      } else {
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
          for (gsize k = 0; k < g_variant_n_children(shortcut); ++k) {
            GVariant* keys = g_variant_get_child_value(shortcut, k);
            gsize count = 0;
            const gchar** parts = g_variant_get_strv(keys, &count);
            std::string joined;
            for (gsize j = 0; j < count; ++j) joined += (j ? "+" : "") + std::string(parts[j]);
            text += " [" + joined + "]";
            g_free(parts);
            g_variant_unref(keys);
          }
          g_variant_unref(shortcut);
        }
      }
      items.push_back(text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  g_object_unref(bus);
  return items;
}

// The menu the desktop draws is the one exported over the bus, which carries no decoration
// of a label: the shortcuts of "Record now" and "Show widget" must be in its own property.
TEST(DesktopWindows, TheTrayMenuCarriesItsShortcutsOverTheBus) {
  DesktopRun desktop("desktop-tray-menu");
  ASSERT_TRUE(desktop.ready()) << kDesktopNeeds;
  testing::DesktopStub tray_host(desktop.bus.address(), testing::DesktopStubOptions().with_tray_watcher());
  ASSERT_TRUE(tray_host.ready());

  testing::Program app(PARLOVA_BINARY, {}, desktop.environment());
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();
  ASSERT_TRUE(eventually([&] { return !tray_host.registered_items().empty(); })) << app.stderr_text();
  // The item names its object path (or, by other libraries, its bus name).
  std::string item = tray_host.registered_items().front();
  if (item.front() != '/') item = "/StatusNotifierItem";
  std::vector<std::string> menu;
  EXPECT_TRUE(eventually([&] { return (menu = tray_menu_over_bus(desktop.bus.address(), app.pid(), item)).size() == 7; }));
  EXPECT_EQ(menu, (std::vector<std::string>{"Record now [Control+Shift+r]", "-", "Show Parlova",
                                            "Show widget [Control+Shift+w]", "Open recordings folder", "-", "Quit"}));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(15)), 0);
}

// A copy started right after one was killed while recording, and asked to end before its
// windows and its loop are up, ends: the signal that came meanwhile is neither lost nor
// passed round in circles.
TEST(DesktopWindows, ACopyAskedToEndWhileItStartsEnds) {
  testing::TempHome home;
  XServer x(std::filesystem::path(PARLOVA_TEST_OUTPUT) / "desktop-start");
  ASSERT_FALSE(x.display().empty()) << "Xvfb is needed for this test (Debian package xvfb)";

  testing::Program killed(PARLOVA_BINARY, {"--headless", "--port", "0"});
  Core recording;
  ASSERT_TRUE(connect(killed, recording)) << killed.stderr_text();
  auto started = recording.call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = parse_json(started.body).get<std::string>();
  Json chunk = Json::array();
  for (int i = 0; i < 9600; ++i) chunk.push_back(i % 256);
  EXPECT_EQ(recording.call("write_audio_chunk", {{"sessionId", id}, {"chunk", chunk}}).status, 200);
  killed.signal(SIGKILL);
  killed.wait();

  testing::Program app(PARLOVA_BINARY, {}, {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}});
  Core core;
  ASSERT_TRUE(connect(app, core)) << app.stderr_text();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.stderr_text();
}

}  // namespace
}  // namespace parlova
