#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cmath>
#include <cstdio>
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
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
std::vector<pid_t> web_process_ids(pid_t parent) {
  std::vector<pid_t> ids;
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
    if (ppid == parent && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces") && state != "Z") {
      ids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return ids;
}
int web_processes_of(pid_t parent) { return static_cast<int>(web_process_ids(parent).size()); }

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

bool widget_button_drawn(const std::string& display);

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

  EXPECT_EQ(web_processes_of(app.pid()), 1);
  // The window process draws nothing with OpenGL, so no GL driver (nor the compiler a
  // software one brings) is loaded in it; the pages drew all the same.
  for (const char* library : {"/dri/", "libLLVM", "libEGL_mesa"}) EXPECT_FALSE(maps_file(app.pid(), library)) << library;
  // The search's runtime comes with its first model, not with the program.
  EXPECT_FALSE(maps_file(app.pid(), "libonnxruntime"));

  // The widget comes and goes. (Closing "main" here, where there is no session bus and so no
  // tray host, would end the program: see the tests below.)
  EXPECT_EQ(core.call("toggle_widget_cmd", Json::object()).status, 200);
  EXPECT_EQ(core.call("plugin:window|is_visible", Json::object(), "widget").body, "true");
  // Its page, loaded when first shown, shares the main page's web process.
  EXPECT_TRUE(eventually([&] { return widget_button_drawn(x.display()); }, std::chrono::seconds(20)));
  EXPECT_EQ(web_processes_of(app.pid()), 1);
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


// ---- Recording while the main window is out of sight ----------------------------------

// The output of a command line, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

// A sound server of the test's own: a silent output and a test microphone that plays a
// 440 Hz tone, the default input. Nothing of the user's own sound setup is touched.
//
// The microphone is a tone played into a silent output of its own, whose monitor is offered
// as an ordinary input. It hands its sound over as often as the reader asks, as a sound
// card's input does (WebKit asks for 10 ms). PulseAudio's own sine source would not do: it
// hands over two seconds at once whatever the reader asks, and WebKit's capture keeps only
// about a fifth of a second of such a lump, so the file would hold the tone in bursts.
class ToneServer {
 public:
  static constexpr double kToneHz = 440;

  ToneServer() {
    if (!platform::find_program("pulseaudio") || !platform::find_program("pactl")) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "parlova-tone-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    ready_ = start();
  }
  ~ToneServer() {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  // The server ends as it does when the user or an update restarts it; its clients lose it.
  void stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    if (server_->wait(std::chrono::seconds(10)) < 0) server_->signal(SIGKILL);
    server_.reset();
  }

  // Starts the server (again) at the same socket; true once it answers with its devices set.
  bool start() {
    auto pulseaudio = platform::find_program("pulseaudio");
    if (!pulseaudio || dir_.empty()) return false;
    const auto socket = dir_ / "runtime" / "native";
    server_ = std::make_unique<testing::Program>(
        pulseaudio->string(),
        std::vector<std::string>{"-n", "--daemonize=no", "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
                                 "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                                 "--load=module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=parlova_test_sink",
                                 "--load=module-null-sink sink_name=parlova_test_mic_feed rate=48000 channels=1",
                                 "--load=module-sine sink=parlova_test_mic_feed frequency=440",
                                 "--load=module-remap-source master=parlova_test_mic_feed.monitor source_name=parlova_test_mic",
                                 // A sound card's input hands over its first sound within some tens of
                                 // milliseconds. A silent output, left alone, renders two seconds at a time,
                                 // so its first reader would wait that long; one reader that asks for 10 ms
                                 // from the start keeps it rendering as a card does (into an output of its
                                 // own, so that the system audio never hears the tone).
                                 "--load=module-null-sink sink_name=parlova_test_mic_drain",
                                 "--load=module-loopback source=parlova_test_mic_feed.monitor sink=parlova_test_mic_drain latency_msec=10"},
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "home").string()}});
    address_ = "unix:" + socket.string();
    for (int i = 0; i < 100 && !pactl("info"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pactl("set-default-source parlova_test_mic") && pactl("set-default-sink parlova_test_sink");
  }

  std::optional<std::string> pactl(const std::string& args) const {
    return output_of("pactl -s '" + address_ + "' " + args);
  }

  // How many streams read the test microphone now; -1 when the server cannot say.
  int microphone_readers() const {
    auto sources = pactl("list short sources");
    auto outputs = pactl("list short source-outputs");
    if (!sources || !outputs) return -1;
    std::string mic;
    std::istringstream lines(*sources);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      if (name == "parlova_test_mic") mic = index;
    }
    if (mic.empty()) return -1;
    int readers = 0;
    std::istringstream streams(*outputs);
    for (std::string line; std::getline(streams, line);) {
      std::istringstream fields(line);
      std::string index, source;
      fields >> index >> source;
      if (source == mic) ++readers;
    }
    return readers;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<testing::Program> server_;
  bool ready_ = false;
};

// A window manager on the test's display, so that a minimised window is really taken off
// the screen (without one, a request to minimise changes nothing).
class WindowManager {
 public:
  explicit WindowManager(const std::string& display, const std::filesystem::path& dir) {
    auto twm = platform::find_program("twm");
    if (!twm) return;
    const auto config = dir / "twmrc";
    // Placed without asking the user; the X server of the tests has only its built-in font.
    std::ofstream(config) << "RandomPlacement\nNoTitle\nTitleFont \"fixed\"\nResizeFont \"fixed\"\n"
                             "MenuFont \"fixed\"\nIconFont \"fixed\"\nIconManagerFont \"fixed\"\n";
    wm_ = std::make_unique<testing::Program>(twm->string(),
                                             std::vector<std::string>{"-display", display, "-f", config.string()},
                                             std::map<std::string, std::string>{{"LC_ALL", "C"}});
    // It manages the screen once it has selected the root window's redirection.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    for (int i = 0; i < 100 && !running_; ++i) {
      XWindowAttributes root{};
      XGetWindowAttributes(d, DefaultRootWindow(d), &root);
      running_ = (root.all_event_masks & SubstructureRedirectMask) != 0;
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
  }
  bool running() const { return running_; }

 private:
  std::unique_ptr<testing::Program> wm_;
  bool running_ = false;
};

// The desktop's notification service on the test's bus; keeps what it was asked to show.
class NotificationService {
 public:
  struct Shown {
    std::string summary, body;
  };

  explicit NotificationService(const std::string& address) {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, address, &started] { serve(address, started); });
    ready_ = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready.get();
  }
  ~NotificationService() {
    {
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_; }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& started) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = testing::connect_to(address);
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<NotificationService*>(data);
          std::string name = method;
          if (name == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(args, 3, "&s", &summary);
            g_variant_get_child(args, 4, "&s", &body);
            std::lock_guard lock(self->mutex_);
            self->shown_.push_back({summary, body});
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
          } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "parlova", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr, nullptr, {}};
    bool ok = bus && node &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr) > 0 &&
              testing::own_name(bus, "org.freedesktop.Notifications");
    {
      std::lock_guard lock(mutex_);
      if (ok && !stopping_) loop_ = g_main_loop_new(context, FALSE);
    }
    started.set_value(ok);
    if (loop_) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::mutex mutex_;
  GMainLoop* loop_ = nullptr;
  bool stopping_ = false;
  bool ready_ = false;
  std::vector<Shown> shown_;
};

// The top-level client window titled `title` (below the window manager's frame), or 0.
Window client_window(Display* d, Window under, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = client_window(d, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Ctrl+Shift+R as the user types it: the X server hands it to whoever grabbed it.
void type_record_shortcut(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // The X server hands keys to no one, grabs included, while nothing holds the keyboard
  // focus: a window put away must not leave it so (the user would press in vain).
  Window focus = 0;
  int revert = 0;
  const bool focus_somewhere = eventually([&] {
    XGetInputFocus(d, &focus, &revert);
    return focus != 0;
  }, std::chrono::seconds(5));
  if (!focus_somewhere) XCloseDisplay(d);
  ASSERT_TRUE(focus_somewhere) << "the keyboard focus went nowhere";
  const KeySym keys[] = {XK_Control_L, XK_Shift_L, XK_r};
  for (KeySym key : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// A click of the primary button at (x, y) inside the window titled `title`.
void click_in_window(const std::string& display, const std::string& title, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window window = client_window(d, DefaultRootWindow(d), title);
  ASSERT_NE(window, 0u) << title;
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// The 16-bit mono samples of a finished WAV file of the recorder, with its rate.
struct Pcm {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;
};
Pcm read_wav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Pcm pcm;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return pcm;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8); };
  pcm.channels = u16(22);
  pcm.rate = u16(24) | static_cast<std::uint32_t>(u16(26)) << 16;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) pcm.samples.push_back(static_cast<std::int16_t>(u16(at)));
  return pcm;
}

// Loudness (RMS, full scale 1) and zero crossings per second of samples [from, to) seconds.
std::pair<double, double> tone_between(const Pcm& pcm, double from, double to) {
  const auto a = static_cast<std::size_t>(from * pcm.rate), b = static_cast<std::size_t>(to * pcm.rate);
  if (pcm.rate == 0 || b > pcm.samples.size() || a >= b) return {0, 0};
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double v = pcm.samples[i] / 32768.0;
    sum += v * v;
    if (i > a && (pcm.samples[i - 1] < 0) != (pcm.samples[i] < 0)) ++crossings;
  }
  return {std::sqrt(sum / static_cast<double>(b - a)), crossings / (to - from)};
}

// The longest stretch of samples [from, to) seconds without sound, in seconds. Sound the
// recorder never got is silence in its file; a tone passes through nought for a sample or two.
double longest_silence_between(const Pcm& pcm, double from, double to) {
  const auto a = static_cast<std::size_t>(from * pcm.rate);
  const auto b = std::min(static_cast<std::size_t>(to * pcm.rate), pcm.samples.size());
  std::size_t longest = 0, run = 0;
  for (std::size_t i = a; i < b; ++i) {
    run = std::abs(pcm.samples[i] / 32768.0) < 0.02 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return pcm.rate == 0 ? 0 : static_cast<double>(longest) / pcm.rate;
}

std::vector<std::filesystem::path> wav_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".wav") files.push_back(entry.path());
  }
  return files;
}

// Everything a recording from the background needs: a display with a window manager, a
// session bus with a notification service (and a tray host when asked), a sound server with
// a test microphone, a home where the first-run setup is done, and the program on them.
struct BackgroundDesktop {
  explicit BackgroundDesktop(const char* pictures, bool tray, const std::string& pulse_server = "")
      : run(pictures), wm(run.x.display(), run.home.path()) {
    if (!run.ready() || !wm.running() || !sound.ready()) return;
    if (tray) tray_host = std::make_unique<testing::DesktopStub>(run.bus.address(),
                                                                 testing::DesktopStubOptions().with_tray_watcher());
    notifications = std::make_unique<NotificationService>(run.bus.address());
    const auto config = run.home.path() / "config" / "Parlova";
    std::filesystem::create_directories(config);
    std::ofstream(config / "appConfig.json") << R"({"onboarding":{"completedAt":"2020-01-01T00:00:00.000Z","skipped":true}})";
    auto env = run.environment();
    env["PULSE_SERVER"] = pulse_server.empty() ? sound.address() : pulse_server;
    app = std::make_unique<testing::Program>(PARLOVA_BINARY, std::vector<std::string>{}, env);
    if (!connect(*app, core)) return;
    // The main screen publishes its recording state once it is up and listening.
    up = eventually([&] { return parse_json(core.call("get_recording_state", Json::object()).body).is_object(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~BackgroundDesktop() {
    if (app) {
      app->signal(SIGTERM);
      app->wait(std::chrono::seconds(15));
    }
  }
  bool ready() const { return up && notifications && notifications->ready() && (!tray_host_wanted || tray_host); }
  Json recording_state() { return parse_json(core.call("get_recording_state", Json::object()).body); }
  bool recording() {
    Json state = recording_state();
    return state.is_object() && state.value("isRecording", false);
  }
  // Everything the program has written to its error stream so far.
  const std::string& log() {
    log_ += app->stderr_text();
    return log_;
  }
  std::string log_;
  std::filesystem::path recordings() const { return run.home.path() / "home" / "Parlova" / "Recordings"; }

  DesktopRun run;
  WindowManager wm;
  ToneServer sound;
  std::unique_ptr<testing::DesktopStub> tray_host;
  bool tray_host_wanted = false;
  std::unique_ptr<NotificationService> notifications;
  std::unique_ptr<testing::Program> app;
  Core core;
  bool up = false;
};
constexpr const char* kBackgroundNeeds =
    "Xvfb, twm, dbus-daemon and pulseaudio with pactl are needed for this test (Debian packages xvfb, twm, "
    "dbus-daemon, pulseaudio, pulseaudio-utils)";

enum class Sight { shown, hidden_to_the_tray, minimised_without_a_tray };
enum class Toggle { shortcut, widget_button };

// Puts the main window out of sight the way the user does: with a tray, its close button;
// without one (where closing quits), its minimise button.
void put_out_of_sight(BackgroundDesktop& desktop, Sight how) {
  if (how == Sight::minimised_without_a_tray) {
    std::string log;
    ASSERT_TRUE(eventually([&] {
      log += desktop.app->stderr_text();
      return log.find("[tray] no tray host") != std::string::npos;
    })) << log;
  } else {
    ASSERT_TRUE(eventually([&] { return !desktop.tray_host->registered_items().empty(); }))
        << desktop.app->stderr_text();
  }
  const char* put_away = how == Sight::hidden_to_the_tray ? "close_window" : "plugin:window|minimize";
  ASSERT_EQ(desktop.core.call(put_away, Json::object(), "main").status, 200);
  if (how == Sight::hidden_to_the_tray) {
    ASSERT_TRUE(eventually([&] { return desktop.core.call("plugin:window|is_visible", Json::object()).body == "false"; }));
  } else {
    ASSERT_TRUE(eventually([&] { return desktop.core.call("plugin:window|is_minimized", Json::object()).body == "true"; }));
  }
}

// Where the widget's record button is: the panel's padding and head, then the middle of the
// 56-pixel circle.
constexpr int kWidgetButtonX = 1 + 12 + 28;
constexpr int kWidgetButtonY = 1 + 8 + 22 + 2 + 28;

// Whether the widget's page has drawn its record button: inside the circle, below its icon,
// the button's colour stands apart from the panel's padding beside it.
bool widget_button_drawn(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  Window window = client_window(d, root, "Parlova widget");
  auto pixel = [&](int x, int y) -> std::optional<unsigned long> {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, root, x, y, &root_x, &root_y, &child);
    XImage* image = XGetImage(d, root, root_x, root_y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
  };
  bool drawn = false;
  if (window) {
    auto button = pixel(kWidgetButtonX, kWidgetButtonY + 20);
    auto panel = pixel(6, kWidgetButtonY + 20);
    drawn = button && panel && *button != *panel;
  }
  XCloseDisplay(d);
  return drawn;
}

void press_toggle(BackgroundDesktop& desktop, Toggle how) {
  if (how == Toggle::shortcut) {
    type_record_shortcut(desktop.run.x.display());
  } else {
    click_in_window(desktop.run.x.display(), "Parlova widget", kWidgetButtonX, kWidgetButtonY);
  }
}

struct BackgroundCase {
  const char* name;
  Sight sight;
  Toggle toggle;
  // One recording with the window shown first, as the first-run setup's test call makes one.
  bool shown_first;
};

// What one recording of the test looked like.
struct Take {
  double press_to_recording_s = 0;  // the press until the page says it records (its first sound)
  double leading_zeros_s = 0;       // exact silence at the head of the file
  double leading_quiet_s = 0;       // sound below 2 % of full scale at its head (a capture's fade-in)
  double onset_s = 0;               // the first tenth of a second that holds the tone
  double longest_gap_s = 0;
  std::string profile;              // each tenth of a second: '#' when it holds the tone
};

// Records once: a press, `seconds` of the test microphone's tone, a second press; then reads
// the new file (the `count`-th in the folder).
Take record_once(BackgroundDesktop& desktop, Toggle toggle, std::size_t count, std::chrono::seconds seconds) {
  Take take;
  const auto pressed = std::chrono::steady_clock::now();
  press_toggle(desktop, toggle);
  // A start held back until the window comes back never gets there; a busy machine may take
  // a few seconds.
  const bool started = eventually([&] { return desktop.recording(); }, std::chrono::seconds(12));
  EXPECT_TRUE(started) << "no recording after the press; " << desktop.app->stderr_text();
  if (!started) return take;
  take.press_to_recording_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_EQ(desktop.sound.microphone_readers(), 1);

  std::this_thread::sleep_for(seconds);
  press_toggle(desktop, toggle);
  EXPECT_TRUE(eventually([&] { return !desktop.recording(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return desktop.sound.microphone_readers() == 0; }, std::chrono::seconds(10)));

  // The recording, finished, holding the test microphone's tone.
  std::vector<std::filesystem::path> files;
  Pcm pcm;
  const auto least = static_cast<std::size_t>(48000 * (seconds.count() - 1));
  EXPECT_TRUE(eventually([&] {
    files = wav_files(desktop.recordings());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    if (files.size() != count) return false;
    pcm = read_wav(files.back());
    return pcm.samples.size() >= least;
  })) << files.size() << " recordings, the last of " << pcm.samples.size() << " samples";
  if (files.size() != count) return take;
  // Saved and in the library: the next press starts a new recording, not during this one's save.
  EXPECT_TRUE(eventually([&] {
    Json listed = parse_json(desktop.core.call("load_recordings", Json::object()).body);
    return listed.is_array() && listed.size() == count;
  }));
  // The user's next press comes a moment later; one made while the capture is still being
  // handed back after the save is not taken for a new recording.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(pcm.rate, 48000u);
  EXPECT_EQ(pcm.channels, 1u);
  const double length = static_cast<double>(pcm.samples.size()) / 48000;
  for (double at = 0; at + 0.1 <= length; at += 0.1) {
    auto [loudness, crossings] = tone_between(pcm, at, at + 0.1);
    const bool tone = loudness > 0.05 && std::abs(crossings - 2 * ToneServer::kToneHz) < 0.1 * 2 * ToneServer::kToneHz;
    take.profile += tone ? '#' : '.';
  }
  std::size_t zeros = 0, quiet = 0;
  while (zeros < pcm.samples.size() && pcm.samples[zeros] == 0) ++zeros;
  while (quiet < pcm.samples.size() && std::abs(pcm.samples[quiet] / 32768.0) < 0.02) ++quiet;
  take.leading_zeros_s = static_cast<double>(zeros) / 48000;
  take.leading_quiet_s = static_cast<double>(quiet) / 48000;
  const auto first = take.profile.find('#');
  EXPECT_NE(first, std::string::npos) << "no tone in the recording";
  if (first == std::string::npos) return take;
  take.onset_s = 0.1 * static_cast<double>(first);
  // Up to the last fifth of a second, which the stop may cut into.
  take.longest_gap_s = longest_silence_between(pcm, take.onset_s, length - 0.2);
  const auto held = std::count(take.profile.begin() + static_cast<std::ptrdiff_t>(first), take.profile.end(), '#');
  EXPECT_GE(static_cast<double>(held), 0.9 * static_cast<double>(take.profile.size() - first)) << take.profile;
  return take;
}

class RecordingOutOfSight : public ::testing::TestWithParam<BackgroundCase> {};

// Ctrl+Shift+R or the widget's button records every time, however often, whether the main
// window is shown, hidden or minimised, with the microphone open only while it records: each
// recording holds the tone from its first tenth of a second to its end.
TEST_P(RecordingOutOfSight, EveryPressRecordsFromTheFirstSound) {
  const auto& c = GetParam();
  const bool tray = c.sight != Sight::minimised_without_a_tray;
  BackgroundDesktop desktop((std::string("desktop-background-") + c.name).c_str(), tray);
  desktop.tray_host_wanted = tray;
  ASSERT_TRUE(desktop.run.ready() && desktop.wm.running() && desktop.sound.ready()) << kBackgroundNeeds;
  ASSERT_TRUE(desktop.ready()) << (desktop.app ? desktop.app->stderr_text() : "");
  if (tray) {
    ASSERT_TRUE(eventually([&] { return !desktop.tray_host->registered_items().empty(); }));
  }
  EXPECT_EQ(desktop.sound.microphone_readers(), 0);

  std::vector<Take> takes;
  constexpr int kTakes = 3;
  if (c.shown_first) takes.push_back(record_once(desktop, Toggle::shortcut, 1, std::chrono::seconds(3)));
  if (c.sight != Sight::shown) put_out_of_sight(desktop, c.sight);
  if (c.toggle == Toggle::widget_button) {
    ASSERT_EQ(desktop.core.call("toggle_widget_cmd", Json::object()).status, 200);
    ASSERT_TRUE(eventually([&] { return desktop.core.call("plugin:window|is_visible", Json::object(), "widget").body == "true"; }));
    // Its page is loaded when it is first shown; a press lands once it has drawn its button.
    ASSERT_TRUE(eventually([&] { return widget_button_drawn(desktop.run.x.display()); }, std::chrono::seconds(20)))
        << desktop.app->stderr_text();
  }
  while (takes.size() < kTakes) {
    takes.push_back(record_once(desktop, c.toggle, takes.size() + 1, std::chrono::seconds(3)));
    // The shortcut and the widget leave the main window where it was.
    if (c.sight == Sight::hidden_to_the_tray) {
      EXPECT_EQ(desktop.core.call("plugin:window|is_visible", Json::object()).body, "false");
    } else if (c.sight == Sight::minimised_without_a_tray) {
      EXPECT_EQ(desktop.core.call("plugin:window|is_minimized", Json::object()).body, "true");
    }
    if (HasFailure()) break;
  }

  for (std::size_t i = 0; i < takes.size(); ++i) {
    const auto& take = takes[i];
    const std::string n = std::to_string(i + 1);
    RecordProperty("tone_" + n, take.profile);
    RecordProperty("press_to_recording_ms_" + n, static_cast<int>(take.press_to_recording_s * 1000));
    RecordProperty("leading_zeros_ms_" + n, static_cast<int>(take.leading_zeros_s * 1000));
    std::fprintf(stderr, "[take] %s %zu: press to recording %.0f ms, leading zeros %.0f ms, quiet %.0f ms, tone from %.1f s, longest gap %.0f ms\n",
                 c.name, i + 1, take.press_to_recording_s * 1000, take.leading_zeros_s * 1000, take.leading_quiet_s * 1000,
                 take.onset_s, take.longest_gap_s * 1000);
    // The file begins with the capture's first sound, not with the silence of its opening.
    EXPECT_LE(take.onset_s, 0.2) << "recording " << n << ": the tone began " << take.onset_s << " s in: " << take.profile;
    EXPECT_LE(take.leading_zeros_s, 0.1) << "recording " << n;
    EXPECT_LE(take.longest_gap_s, 0.1) << "recording " << n << " lost " << take.longest_gap_s << " s of the tone at once: " << take.profile;
    // A generous limit for a loaded two-core machine; a start held while hidden never comes.
    EXPECT_LT(take.press_to_recording_s, 6.0) << "recording " << n;
  }
  // A page out of sight still answers the core: it is never taken for one that is stuck.
  EXPECT_EQ(desktop.log().find("has not answered"), std::string::npos) << desktop.log();
}

INSTANTIATE_TEST_SUITE_P(
    DesktopWindows, RecordingOutOfSight,
    ::testing::Values(BackgroundCase{"shown_shortcut", Sight::shown, Toggle::shortcut, false},
                      BackgroundCase{"hidden_shortcut", Sight::hidden_to_the_tray, Toggle::shortcut, true},
                      BackgroundCase{"minimised_shortcut", Sight::minimised_without_a_tray, Toggle::shortcut, false},
                      BackgroundCase{"hidden_widget", Sight::hidden_to_the_tray, Toggle::widget_button, false}),
    [](const auto& info) { return std::string(info.param.name); });

// When nothing can be captured (no sound server at all), a press while the main window is
// hidden says so on the desktop and leaves no recording behind, not even an empty one.
TEST(DesktopWindows, ABackgroundStartThatCannotCaptureSaysSoAndKeepsNothing) {
  BackgroundDesktop desktop("desktop-background-failed", true, "unix:/nonexistent/parlova-no-sound-server");
  desktop.tray_host_wanted = true;
  ASSERT_TRUE(desktop.run.ready() && desktop.wm.running() && desktop.sound.ready()) << kBackgroundNeeds;
  ASSERT_TRUE(desktop.ready()) << (desktop.app ? desktop.app->stderr_text() : "");
  put_out_of_sight(desktop, Sight::hidden_to_the_tray);

  type_record_shortcut(desktop.run.x.display());
  std::vector<NotificationService::Shown> shown;
  ASSERT_TRUE(eventually([&] {
    shown = desktop.notifications->shown();
    return !shown.empty();
  }, std::chrono::seconds(20))) << desktop.app->stderr_text();
  EXPECT_EQ(shown[0].summary, "Parlova is not recording");
  EXPECT_TRUE(shown[0].body.starts_with("Could not start the recording.")) << shown[0].body;
  EXPECT_FALSE(desktop.recording());
  EXPECT_TRUE(wav_files(desktop.recordings()).empty());
  EXPECT_EQ(desktop.core.call("plugin:window|is_visible", Json::object()).body, "false");
}

// What the recordings folder holds: finished recordings' files, and anything else.
struct Folder {
  std::vector<std::filesystem::path> wavs;
  std::vector<std::string> others;
};
Folder folder_of(const std::filesystem::path& dir) {
  Folder f;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".wav") {
      f.wavs.push_back(entry.path());
    } else {
      f.others.push_back(entry.path().filename().string());
    }
  }
  return f;
}

// The sound server goes away and comes back, between recordings and in the middle of one,
// while the main window is minimised: no press freezes the page, a press while it is gone
// says so and keeps nothing, a recording it cut short is saved with what it got, and once
// it is back every press records the tone again, without restarting the program.
TEST(DesktopWindows, TheSoundServerMayComeAndGoAndEveryPressStaysTruthful) {
  BackgroundDesktop desktop("desktop-sound-server", false);
  ASSERT_TRUE(desktop.run.ready() && desktop.wm.running() && desktop.sound.ready()) << kBackgroundNeeds;
  ASSERT_TRUE(desktop.ready()) << (desktop.app ? desktop.app->stderr_text() : "");
  auto listed = [&] { return parse_json(desktop.core.call("load_recordings", Json::object()).body); };
  // The sound server is back and the pages, loaded again for it, are up.
  auto back_and_up = [&](std::size_t renewals) {
    ASSERT_TRUE(desktop.sound.start());
    ASSERT_TRUE(eventually([&] {
      const std::string& log = desktop.log();
      std::size_t n = 0;
      for (auto at = log.find("the pages are loading again"); at != std::string::npos;
           at = log.find("the pages are loading again", at + 1)) {
        ++n;
      }
      return n >= renewals;
    }, std::chrono::seconds(20))) << desktop.log();
    ASSERT_TRUE(eventually([&] { return desktop.recording_state().is_object(); })) << desktop.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the user's next press comes a moment later
  };

  record_once(desktop, Toggle::shortcut, 1, std::chrono::seconds(3));
  put_out_of_sight(desktop, Sight::minimised_without_a_tray);

  // Between recordings: the server goes; a press says the recording did not start, within
  // the start's limit, and leaves nothing behind.
  desktop.sound.stop();
  ASSERT_TRUE(eventually([&] { return desktop.log().find("the sound server is gone") != std::string::npos; }))
      << desktop.log();
  const auto pressed = std::chrono::steady_clock::now();
  type_record_shortcut(desktop.run.x.display());
  std::vector<NotificationService::Shown> shown;
  ASSERT_TRUE(eventually([&] {
    shown = desktop.notifications->shown();
    return !shown.empty();
  }, std::chrono::seconds(20))) << desktop.log();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(10));
  EXPECT_EQ(shown.back().summary, "Parlova is not recording");
  EXPECT_FALSE(desktop.recording());
  Folder after_press = folder_of(desktop.recordings());
  EXPECT_EQ(after_press.wavs.size(), 1u);
  EXPECT_TRUE(after_press.others.empty()) << after_press.others.front();

  back_and_up(1);
  record_once(desktop, Toggle::shortcut, 2, std::chrono::seconds(3));

  // In the middle of a recording: it ends, saved with what it got, and the user is told.
  const auto notices = desktop.notifications->shown().size();
  type_record_shortcut(desktop.run.x.display());
  ASSERT_TRUE(eventually([&] { return desktop.recording(); }, std::chrono::seconds(12))) << desktop.log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  desktop.sound.stop();
  ASSERT_TRUE(eventually([&] { return !desktop.recording(); }, std::chrono::seconds(15))) << desktop.log();
  ASSERT_TRUE(eventually([&] {
    Json all = listed();
    return all.is_array() && all.size() == 3;
  })) << desktop.log();
  ASSERT_TRUE(eventually([&] { return desktop.notifications->shown().size() > notices; }));
  EXPECT_EQ(desktop.notifications->shown().back().summary, "Parlova stopped recording");
  Folder cut = folder_of(desktop.recordings());
  ASSERT_EQ(cut.wavs.size(), 3u);
  std::sort(cut.wavs.begin(), cut.wavs.end(), [](const auto& a, const auto& b) {
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
  });
  const Pcm pcm = read_wav(cut.wavs.back());
  // The tone up to the moment the server went.
  ASSERT_GE(pcm.samples.size(), 48000u * 2);
  auto [loudness, crossings] = tone_between(pcm, 0.5, 2.0);
  EXPECT_GT(loudness, 0.05);
  EXPECT_NEAR(crossings, 2 * ToneServer::kToneHz, 0.1 * 2 * ToneServer::kToneHz);

  back_and_up(2);
  record_once(desktop, Toggle::shortcut, 4, std::chrono::seconds(3));

  // Nothing left behind: no copy waiting beside the audio, no recording without sound.
  Folder end = folder_of(desktop.recordings());
  EXPECT_EQ(end.wavs.size(), 4u);
  EXPECT_TRUE(end.others.empty()) << end.others.front();
  for (const auto& r : listed()) EXPECT_GE(r["duration"].get<double>(), 1.0) << to_json_text(r);
  EXPECT_EQ(desktop.core.call("plugin:window|is_minimized", Json::object()).body, "true");
  EXPECT_EQ(desktop.log().find("has not answered"), std::string::npos) << desktop.log();
}

// The pages' process stops answering in the middle of a recording (stopped, as a process
// stuck in a system call is): the core ends it and loads the pages again, saves what was
// recorded and says so, and the next press records. The window is never left blank.
TEST(DesktopWindows, APageThatStopsAnsweringIsLoadedAgainAndItsRecordingSaved) {
  BackgroundDesktop desktop("desktop-stuck-page", false);
  ASSERT_TRUE(desktop.run.ready() && desktop.wm.running() && desktop.sound.ready()) << kBackgroundNeeds;
  ASSERT_TRUE(desktop.ready()) << (desktop.app ? desktop.app->stderr_text() : "");
  const auto before = web_process_ids(desktop.app->pid());
  ASSERT_EQ(before.size(), 1u);

  type_record_shortcut(desktop.run.x.display());
  ASSERT_TRUE(eventually([&] { return desktop.recording(); }, std::chrono::seconds(12))) << desktop.log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::kill(before[0], SIGSTOP);

  ASSERT_TRUE(eventually([&] { return desktop.log().find("the pages are loading again") != std::string::npos; },
                         std::chrono::seconds(30))) << desktop.log();
  EXPECT_NE(desktop.log().find("has not answered"), std::string::npos) << desktop.log();
  // Saved with the audio it got, told on the desktop, and nothing else left in the folder.
  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = parse_json(desktop.core.call("load_recordings", Json::object()).body);
    return listed.is_array() && listed.size() == 1;
  })) << desktop.log();
  EXPECT_GE(listed[0]["duration"].get<double>(), 2.0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : desktop.notifications->shown()) {
      if (n.summary == "Parlova saved the recording") return true;
    }
    return false;
  })) << desktop.log();
  Folder folder = folder_of(desktop.recordings());
  ASSERT_EQ(folder.wavs.size(), 1u);
  EXPECT_TRUE(folder.others.empty()) << folder.others.front();
  const Pcm pcm = read_wav(folder.wavs.front());
  auto [loudness, crossings] = tone_between(pcm, 0.5, 2.0);
  EXPECT_GT(loudness, 0.05);
  EXPECT_NEAR(crossings, 2 * ToneServer::kToneHz, 0.1 * 2 * ToneServer::kToneHz);

  // A new process draws the pages, and the next press records.
  ASSERT_TRUE(eventually([&] { return desktop.recording_state().is_object(); })) << desktop.log();
  const auto after = web_process_ids(desktop.app->pid());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the user's next press comes a moment later
  record_once(desktop, Toggle::shortcut, 2, std::chrono::seconds(3));
}

}  // namespace
}  // namespace parlova
