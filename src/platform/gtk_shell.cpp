#include "platform/gtk_shell.h"

#include <atomic>
#include <chrono>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "platform/app_icon.h"
#include "platform/desktop_services.h"
#include "platform/session_bus.h"
#include "platform/process.h"

// X11 last: its macros (None, Status, Bool) must not reach the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace parlova {

namespace {

// From the first page's load event to the load of the later pages (see create_window).
constexpr guint kLaterPagesPauseMs = 1000;
// The web process's memory limit (MB) and how often WebKit compares its memory with it.
constexpr guint kWebProcessMemoryLimitMb = 100;
constexpr double kWebProcessMemoryPollSeconds = 10;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The key and modifiers of a shortcut text such as "Ctrl+Shift+R"; nothing for an empty or
// unknown one.
std::optional<std::pair<guint, GdkModifierType>> accelerator_keys(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned mods = 0;
  for (;;) {
    auto plus = text.find('+');
    if (plus == std::string_view::npos) break;
    auto mod = text.substr(0, plus);
    if (mod == "Ctrl") {
      mods |= GDK_CONTROL_MASK;
    } else if (mod == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (mod == "Alt") {
      mods |= GDK_MOD1_MASK;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
  std::string name(text);
  if (name.size() == 1) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  guint key = gdk_keyval_from_name(name.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
  return std::make_pair(key, static_cast<GdkModifierType>(mods));
}

}  // namespace

struct GtkShell::Impl {
  std::string origin;
  std::thread::id main_thread;
  int exit_code = 0;
  std::map<std::string, std::unique_ptr<NativeWindow>> windows;
  std::shared_ptr<WindowHost> host;
  std::shared_ptr<Desktop> desktop;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  GtkAccelGroup* tray_accels = nullptr;
  DesktopHooks hooks;
  std::unique_ptr<platform::DesktopServices> services;
  // What other threads read through the desktop: set once, on the main thread.
  std::atomic<platform::DesktopServices*> services_seen{nullptr};
  bool tray_host_told = false;
  struct Grab {
    Shortcut shortcut;
    int keycode;
  };
  std::vector<Grab> grabs;
  bool filter_installed = false;
  // When one of the windows was last hidden or minimised (see on_root_event).
  std::chrono::steady_clock::time_point last_put_away{};
  WebKitWebView* first_view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::optional<std::filesystem::path> icon_theme;
  // Pages of later windows wait until the first window's page has loaded (see create_window).
  bool first_load_seen = false;
  bool first_loaded = false;
  std::vector<std::pair<WebKitWebView*, std::string>> waiting_loads;
  std::vector<std::function<void()>> waiting_work;
  // Every window's view with the address of its page, for loading the pages again.
  std::vector<std::pair<WebKitWebView*, std::string>> pages;
  // Told when the pages' web process ended without being asked to.
  std::function<void()> pages_lost;
  bool ending_pages = false;

  void load_waiting_pages() {
    first_loaded = true;
    for (auto& [view, address] : waiting_loads) {
      webkit_web_view_load_uri(view, address.c_str());
      g_object_unref(view);
    }
    waiting_loads.clear();
    // After the pages' requests are on their way; the page's own first frames are drawn by
    // the main loop between sources, so the work waits until it is idle.
    for (auto& work : waiting_work) {
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(work)),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    waiting_work.clear();
  }

  // Runs `fn` on the main thread and waits for it; without a limit, a dialog may stay
  // open as long as the user likes.
  void on_main(std::function<void()> fn, std::optional<std::chrono::seconds> limit = std::chrono::seconds(10)) {
    if (std::this_thread::get_id() == main_thread) {
      fn();
      return;
    }
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    };
    auto call = new std::shared_ptr<Call>(std::make_shared<Call>(Call{std::move(fn), {}}));
    auto future = (*call)->done.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& c = *static_cast<std::shared_ptr<Call>*>(data);
          try {
            c->fn();
            c->done.set_value();
          } catch (...) {
            c->done.set_exception(std::current_exception());
          }
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    if (limit && future.wait_for(*limit) != std::future_status::ready) {
      throw std::runtime_error("the window system is not responding");
    }
    future.get();
  }

  GtkWindow* main_window();
  void tray_host_changed(bool present);
  void make_indicator();
  std::optional<std::string> grab_keys(const Shortcut& shortcut);
};

namespace {

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkShell::Impl& shell, std::string label, GtkWindow* window)
      : shell_(shell), label_(std::move(label)), window_(window) {}
  GtkWindow* gtk() const { return window_; }
  std::string label() const override { return label_; }
  void show() override {
    run([this] { gtk_widget_show(GTK_WIDGET(window_)); });
  }
  void hide() override {
    run([this] {
      shell_.last_put_away = std::chrono::steady_clock::now();
      gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  void set_focus() override {
    run([this] { gtk_window_present(window_); });
  }
  bool is_visible() override {
    bool v = false;
    run([&] { v = gtk_widget_get_visible(GTK_WIDGET(window_)); });
    return v;
  }
  bool is_minimized() override {
    bool v = false;
    run([&] {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
      v = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    });
    return v;
  }
  void unminimize() override {
    run([this] { gtk_window_deiconify(window_); });
  }
  void minimize() override {
    run([this] {
      shell_.last_put_away = std::chrono::steady_clock::now();
      gtk_window_iconify(window_);
    });
  }
  void maximize() override {
    run([this] { gtk_window_maximize(window_); });
  }
  void unmaximize() override {
    run([this] { gtk_window_unmaximize(window_); });
  }
  bool is_maximized() override {
    bool v = false;
    run([&] { v = gtk_window_is_maximized(window_); });
    return v;
  }
  void close() override {
    run([this] { gtk_window_close(window_); });
  }
  void start_dragging() override {
    run([this] {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) throw std::runtime_error("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    });
  }
  void set_size(double width, double height) override {
    if (!(width >= 1 && height >= 1 && width < 100000 && height < 100000)) throw std::runtime_error("invalid size");
    run([&] { gtk_window_resize(window_, static_cast<int>(width), static_cast<int>(height)); });
  }
  std::pair<double, double> inner_size() override {
    int w = 0, h = 0;
    run([&] { gtk_window_get_size(window_, &w, &h); });
    return {w, h};
  }

 private:
  void run(std::function<void()> fn) { shell_.on_main(std::move(fn)); }
  GtkShell::Impl& shell_;
  std::string label_;
  GtkWindow* window_;
};

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(GtkShell::Impl& shell) : shell_(shell) {}
  NativeWindow* window(std::string_view label) override {
    auto it = shell_.windows.find(std::string(label));
    return it == shell_.windows.end() ? nullptr : it->second.get();
  }

 private:
  GtkShell::Impl& shell_;
};

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkShell::Impl& shell) : shell_(shell) {}

  void open(const std::string& target) override { platform::spawn_detached({"xdg-open", target}); }

  void reveal(const std::filesystem::path& file) override {
    // File managers that speak the freedesktop interface select the file; others get the folder.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool shown = false;
    if (bus) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply) {
          shown = true;
          g_variant_unref(reply);
        }
        g_free(uri);
      }
      g_object_unref(bus);
    }
    if (error) g_error_free(error);
    if (!shown) open(file.parent_path().string());
  }

  void notify(const std::string& title, const std::string& body) override {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) throw std::runtime_error("the notification could not be made");
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error) && !error;
    std::string why = error && error->message ? error->message : "no notification service took it";
    if (error) g_error_free(error);
    g_object_unref(n);
    if (!shown) throw std::runtime_error(why);
  }

  std::optional<std::vector<std::string>> open_dialog(const OpenDialogOptions& options) override {
    std::optional<std::vector<std::string>> result;
    shell_.on_main(
        [&] {
          auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
          GtkWidget* dialog =
              gtk_file_chooser_dialog_new(options.title.empty() ? "Open" : options.title.c_str(), shell_.main_window(),
                                          action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          gtk_file_chooser_set_select_multiple(chooser, options.multiple);
          if (!options.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
          add_filters(chooser, options.filters);
          if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            std::vector<std::string> paths;
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = files; it; it = it->next) {
              paths.emplace_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(files);
            result = std::move(paths);
          }
          gtk_widget_destroy(dialog);
        },
        std::nullopt);
    if (result) remember_picked(*result);
    return result;
  }

  std::optional<std::string> save_dialog(const SaveDialogOptions& options) override {
    std::optional<std::string> result;
    shell_.on_main(
        [&] {
          GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? "Save" : options.title.c_str(),
                                                          shell_.main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (!options.default_path.empty()) {
            std::filesystem::path p(options.default_path);
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
          }
          add_filters(chooser, options.filters);
          if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            if (name) {
              result = name;
              g_free(name);
            }
          }
          gtk_widget_destroy(dialog);
        },
        std::nullopt);
    return result;
  }

  void message(const std::string& title, const std::string& text, const std::string& kind) override {
    shell_.on_main(
        [&] {
          GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
          GtkWidget* dialog = gtk_message_dialog_new(shell_.main_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                                     "%s", text.c_str());
          if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          gtk_dialog_run(GTK_DIALOG(dialog));
          gtk_widget_destroy(dialog);
        },
        std::nullopt);
  }

  bool open_sound_settings() override {
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "sound"},
        {"pavucontrol", "--tab=4"},
        {"kcmshell6", "kcm_pulseaudio"},
        {"kcmshell5", "kcm_pulseaudio"},
    };
    for (const auto& argv : candidates) {
      if (platform::find_program(argv[0])) {
        platform::spawn_detached(argv);
        return true;
      }
    }
    return false;
  }

  bool has_tray_host() override {
    auto* services = shell_.services_seen.load();
    return services && services->tray_host();
  }

  ShortcutsStatus global_shortcuts() override {
    auto* services = shell_.services_seen.load();
    return services ? services->shortcuts() : ShortcutsStatus{ShortcutWay::pending, {}};
  }

 private:
  GtkShell::Impl& shell_;
};

// Sets one of WebKit's named features; false when this WebKit has no feature by that name.
bool set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id && identifier == id) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  return found;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  bool own_page = uri && starts_with(uri, impl->origin + "/");
  bool allowed = false;
  // The microphone, and the names of audio devices, only for the program's own page.
  if (own_page && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allowed = webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media);
  } else if (own_page && WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allowed = true;
  }
  if (allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool own = uri == impl->origin || starts_with(uri, impl->origin + "/");
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else never replaces the program's page: web addresses go to the browser.
  webkit_policy_decision_ignore(decision);
  if (starts_with(uri, "https://") || starts_with(uri, "http://")) {
    try {
      impl->desktop->open(uri);
    } catch (const std::exception&) {
    }
  }
  return TRUE;
}

// A web process that crashed or was ended for its memory leaves its windows blank: the pages
// are loaded again (one process serves them all, so they all went with it).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->ending_pages) return;
  std::fprintf(stderr, "[window] the pages' process ended (%s); they are loaded again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  // Every view hears of it; the core is told once, through the first window's.
  if (impl->pages_lost && !impl->pages.empty() && impl->pages.front().first == view) impl->pages_lost();
  for (const auto& [page_view, address] : impl->pages) {
    if (page_view == view) webkit_web_view_load_uri(page_view, address.c_str());
  }
}

// How long after a window of ours was put away the keyboard focus it leaves behind is mended.
constexpr auto kFocusLeftBehindFor = std::chrono::seconds(3);

GdkFilterReturn on_root_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  auto* event = static_cast<XEvent*>(raw);
  // A window that had the keyboard focus, once hidden or minimised, hands it back to its
  // parent and then, when the window manager takes its frame away, to no window at all,
  // unless the window manager gives it to another. With no focus the X server throws every
  // key away, the shortcuts' included, until the user clicks somewhere. The keys then go to
  // the window under the pointer, as they do on a desktop where nothing has the focus.
  if (event->type == FocusIn && event->xfocus.detail == NotifyDetailNone &&
      std::chrono::steady_clock::now() - impl->last_put_away < kFocusLeftBehindFor) {
    XSetInputFocus(event->xfocus.display, PointerRoot, RevertToPointerRoot, CurrentTime);
    return GDK_FILTER_CONTINUE;
  }
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned relevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
  for (const auto& g : impl->grabs) {
    unsigned want = (g.shortcut.control ? ControlMask : 0) | (g.shortcut.shift ? ShiftMask : 0);
    if (static_cast<int>(event->xkey.keycode) == g.keycode && (event->xkey.state & relevant) == want) {
      if (impl->hooks.shortcut) impl->hooks.shortcut(g.shortcut, event->type == KeyPress);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

GtkWindow* GtkShell::Impl::main_window() {
  auto it = windows.find("main");
  return it == windows.end() ? nullptr : static_cast<GtkNativeWindow*>(it->second.get())->gtk();
}

bool GtkShell::display_named() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

namespace {

// WebKit's window side opens an EGL display when it starts the web process, only to learn
// what it could share with it; with the pages drawn by the CPU into shared memory it has
// nothing to share, yet Mesa's software rasteriser and LLVM come with that display (some 20 MB
// of the window process). The EGL loader reads its list of vendors once per process, on first
// use: an empty list read here leaves this process without any, so WebKit's display fails
// and is not used. The variable is gone again before the web process is started, and that
// process, which cannot do without EGL, finds the system's vendors as usual. A list the user
// chose (another driver) is left alone.
void keep_gl_out_of_window_process() {
  constexpr const char* kVendorList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(kVendorList) || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  // Measured on X11 only; a Wayland window keeps the drivers it may hand buffers through.
  const char* backend = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool on_x11 = backend ? std::string_view(backend).starts_with("x11") : !(wayland && *wayland);
  if (!on_x11) return;
  void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  if (query) {
    ::setenv(kVendorList, "/dev/null", 1);
    constexpr int kExtensions = 0x3055;  // EGL_EXTENSIONS
    query(nullptr, kExtensions);  // EGL_NO_DISPLAY: the client extensions, which loads the vendors
    ::unsetenv(kVendorList);
  }
  // The library stays loaded (WebKit links it anyway), so its list stays as read.
}

}  // namespace

void GtkShell::prepare_process() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  gtk_disable_setlocale();
  // The pages are drawn by the CPU (hardware acceleration is off for every view), so neither
  // GDK nor WebKit's window side needs OpenGL. Left on, GDK sets up GLX when it opens the
  // display to pick its visuals, which with a software rasteriser costs a fifth of a second
  // of start-up and the GL stack's memory; WebKit's window side would then warn that it has no
  // GL. A value the user set is kept, and other programs started from here never see ours.
  platform::set_own_environment("GDK_GL", "disable");
  platform::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // The pages' scripts are short reactions to the user and to events, which the first
  // compiler serves well; the optimising compilers' code and data (measured some 7 MB of the
  // web process at rest) buy them nothing a user would notice.
  platform::set_own_environment("JSC_useDFGJIT", "0");
  keep_gl_out_of_window_process();
}

std::unique_ptr<GtkShell> GtkShell::create() {
  if (!display_named()) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  platform::hold_shared_session_bus();
  notify_init("Parlova");
  // WebKit compares a web process's own memory with a limit at times and, above a third of
  // it, collects the page's garbage and hands freed memory back to the system. By default
  // the limit is most of the machine's memory, so the pages keep what loading them once took
  // (some 3.5 MB). The page needs more than a third of this limit, so this runs at every
  // look, a few milliseconds each time.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  // Collecting under the strict policy also throws away what the page draws from; a page
  // that has recorded keeps more than half of the limit, and that is no reason to do it.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebProcessMemoryPollSeconds);
  impl->web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One page from the core's own loopback server, never navigated away from, so the smallest
  // caches serve. Not the document viewer's model, though: it keeps no resource in memory,
  // so the entry script and style sheet the parser finds ahead of time are fetched twice,
  // which holds the page's first paint back by some 60 ms.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(impl)));
  shell->impl_->host = std::make_shared<GtkWindowHost>(*shell->impl_);
  shell->impl_->desktop = std::make_shared<GtkDesktop>(*shell->impl_);
  return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void GtkShell::set_origin(const std::string& own_origin) { impl_->origin = own_origin; }

GtkShell::~GtkShell() {
  if (notify_is_initted()) notify_uninit();
}

std::shared_ptr<WindowHost> GtkShell::window_host() { return impl_->host; }
std::shared_ptr<Desktop> GtkShell::desktop() { return impl_->desktop; }

void GtkShell::set_app_icon(const std::filesystem::path& theme_dir) {
  impl_->icon_theme = theme_dir;
  GList* icons = nullptr;
  for (int size : platform::kAppIconSizes) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(platform::app_icon_file(theme_dir, size).c_str(), nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void GtkShell::create_window(const WindowConfig& config) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // Every later window is related to the first, so all pages live in one web process: a
  // hidden widget would otherwise keep a whole process of its own for the life of the program.
  WebKitWebView* view = WEBKIT_WEB_VIEW(impl_->first_view ? webkit_web_view_new_with_related_view(impl_->first_view)
                                                          : webkit_web_view_new_with_context(impl_->web_context));
  if (!impl_->first_view) {
    impl_->first_view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&impl_->first_view));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The pages have no 3D, video or WebGL, so they paint the same without GPU compositing
  // (only backdrop blurs are left out), and the compositor's buffers, the largest part of
  // the web process at rest, are never made; the first paint also no longer waits for the
  // GL stack, which is slow to start where there is only a software rasteriser.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  // A recording is started from the tray, the shortcut or the widget while the main window
  // is hidden or minimised. WebKit holds a page's microphone request for as long as its view
  // is not shown (and grants it once it is), so such a start would record nothing until the
  // window came back. The request is only ever granted to the program's own page (see
  // on_permission_request), and the page opens the microphone only while it records.
  if (!set_feature(settings, "GetUserMediaRequiresFocus", false)) {
    std::fprintf(stderr, "[window] this WebKit cannot open the microphone while the window is hidden\n");
  }
  // Two more of WebKit's ways with a hidden view are met by the page itself: a later request
  // is granted from the first one's grant only once the view is shown again, so the page asks
  // from a new frame each time, whose request comes here; and an audio context made while the
  // view is hidden does not start once the page has had one, so the page keeps one for its life
  // (frontend/src/recording/audioGraph.ts). A hidden page's timers are slowed to once a second,
  // which would leave the widget's clock and a start's time limits behind a recording that runs
  // out of sight.
  if (!set_feature(settings, "HiddenPageDOMTimerThrottling", false)) {
    std::fprintf(stderr, "[window] this WebKit slows a hidden window's timers\n");
  }
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), impl_.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());
  impl_->pages.emplace_back(view, config.address);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (view == impl_->first_view) {
    // Later pages share this page's process and its one main thread: loading them only
    // once this one has loaded and drawn keeps them from delaying its first paint. The load
    // event comes before the page's scripts have rendered anything, hence the pause after
    // it. A page that never finishes loading holds them back for a few seconds at most.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* impl = static_cast<GtkShell::Impl*>(data);
                       if (event != WEBKIT_LOAD_FINISHED || impl->first_load_seen) return;
                       impl->first_load_seen = true;
                       g_timeout_add(kLaterPagesPauseMs, +[](gpointer data) -> gboolean {
                         auto* impl = static_cast<GtkShell::Impl*>(data);
                         if (!impl->first_loaded) impl->load_waiting_pages();
                         return G_SOURCE_REMOVE;
                       }, impl);
                     }),
                     impl_.get());
    g_timeout_add_seconds(5, +[](gpointer data) -> gboolean {
      auto* impl = static_cast<GtkShell::Impl*>(data);
      if (!impl->first_loaded) impl->load_waiting_pages();
      return G_SOURCE_REMOVE;
    }, impl_.get());
    webkit_web_view_load_uri(view, config.address.c_str());
  } else if (!config.visible) {
    // A window that starts hidden (the widget) gets its page when it is first shown: many
    // users never open it, and its page would hold memory in the web process all the while.
    struct Unshown {
      GtkShell::Impl* impl;
      WebKitWebView* view;
      std::string address;
      bool loaded = false;
    };
    g_signal_connect_data(widget, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            auto* unshown = static_cast<Unshown*>(data);
                            if (unshown->loaded) return;
                            unshown->loaded = true;
                            if (unshown->impl->first_loaded) {
                              webkit_web_view_load_uri(unshown->view, unshown->address.c_str());
                            } else {
                              unshown->impl->waiting_loads.emplace_back(
                                  WEBKIT_WEB_VIEW(g_object_ref(unshown->view)), unshown->address);
                            }
                          }),
                          new Unshown{impl_.get(), view, config.address},
                          [](gpointer data, GClosure*) { delete static_cast<Unshown*>(data); }, static_cast<GConnectFlags>(0));
  } else if (!impl_->first_loaded) {
    impl_->waiting_loads.emplace_back(WEBKIT_WEB_VIEW(g_object_ref(view)), config.address);
  } else {
    webkit_web_view_load_uri(view, config.address.c_str());
  }

  impl_->windows[config.label] = std::make_unique<GtkNativeWindow>(*impl_, config.label, window);
  if (config.visible) {
    gtk_widget_show(widget);
    gtk_window_present(window);
  }
}

void GtkShell::after_first_page(std::function<void()> work) {
  if (impl_->first_loaded) {
    work();
  } else {
    impl_->waiting_work.push_back(std::move(work));
  }
}

void GtkShell::end_pages() {
  impl_->on_main([impl = impl_.get()] {
    if (!impl->first_view) return;
    impl->ending_pages = true;
    webkit_web_view_terminate_web_process(impl->first_view);
    impl->ending_pages = false;
  });
}

void GtkShell::load_pages() {
  impl_->on_main([impl = impl_.get()] {
    for (const auto& [view, address] : impl->pages) webkit_web_view_load_uri(view, address.c_str());
  });
}

void GtkShell::on_pages_lost(std::function<void()> handler) {
  impl_->on_main([impl = impl_.get(), handler = std::move(handler)]() mutable { impl->pages_lost = std::move(handler); });
}

void GtkShell::on_close_request(const std::string& label, std::function<void()> handler) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return;
  auto* window = static_cast<GtkNativeWindow*>(it->second.get())->gtk();
  using Handler = std::function<void()>;
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        (*static_cast<Handler*>(data))();
        return TRUE;
      }),
      new Handler(std::move(handler)), [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
      GConnectFlags(0));
}

void GtkShell::connect_desktop(DesktopHooks hooks) {
  impl_->hooks = std::move(hooks);
  platform::DesktopServices::Options options;
  GdkDisplay* display = gdk_display_get_default();
  options.x11 = display && GDK_IS_X11_DISPLAY(display);
  options.grab = [impl = impl_.get()](const Shortcut& shortcut) { return impl->grab_keys(shortcut); };
  options.app_id = "com.parlova.app";
  platform::DesktopServices::Callbacks callbacks;
  callbacks.tray_host = [impl = impl_.get()](bool present) { impl->tray_host_changed(present); };
  callbacks.shortcut = impl_->hooks.shortcut;
  callbacks.shortcut_failed = impl_->hooks.shortcut_failed;
  impl_->services = std::make_unique<platform::DesktopServices>(std::move(options), impl_->hooks.shortcuts,
                                                                std::move(callbacks));
  impl_->services_seen = impl_->services.get();
}

void GtkShell::Impl::tray_host_changed(bool present) {
  if (present && !indicator) {
    make_indicator();
  } else if (!present && !indicator && !tray_host_told) {
    std::fprintf(stderr, "[tray] no tray host on this desktop: the tray icon waits for one, and closing the main "
                         "window ends the program unless a recording runs\n");
  }
  tray_host_told = true;
  if (hooks.tray_host) hooks.tray_host(present);
}

// Only once a tray host is there: the indicator library, left to find none, falls back on
// paths that have been seen to fault.
void GtkShell::Impl::make_indicator() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : hooks.tray) {
    GtkWidget* entry;
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      std::string label = item.label;
      entry = gtk_menu_item_new_with_label(label.c_str());
      if (auto keys = accelerator_keys(item.accelerator)) {
        // A real accelerator, in a group no window holds: shown beside the label, and read
        // from the item by the exported menu, which carries no label decoration. The keys
        // themselves act through the global shortcuts.
        if (!tray_accels) tray_accels = gtk_accel_group_new();
        gtk_widget_add_accelerator(entry, "activate", tray_accels, keys->first, keys->second, GTK_ACCEL_VISIBLE);
      }
      auto* id = new std::string(item.id);
      auto activate = +[](GtkMenuItem*, gpointer data) {
        auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
        if (pair->first->hooks.tray_item) pair->first->hooks.tray_item(*pair->second);
      };
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(activate),
          new std::pair<Impl*, std::string*>(this, id),
          [](gpointer data, GClosure*) {
            auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
            delete pair->second;
            delete pair;
          },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  AppIndicator* made = icon_theme ? app_indicator_new_with_path("com.parlova.app", platform::kAppIconName,
                                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                                 icon_theme->c_str())
                                   : app_indicator_new("com.parlova.app", platform::kAppIconName,
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!made) {
    g_object_ref_sink(menu);
    g_object_unref(menu);
    if (hooks.tray_failed) hooks.tray_failed("the tray icon could not be created");
    return;
  }
  app_indicator_set_title(made, "Parlova");
  app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(made, GTK_MENU(menu));
  indicator = made;
  tray_menu = menu;
}

std::optional<std::string> GtkShell::Impl::grab_keys(const Shortcut& shortcut) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return "global shortcuts need an X11 display";
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  Window root = gdk_x11_get_default_root_xwindow();
  KeySym sym = XStringToKeysym(std::string(1, shortcut.key).c_str());
  int keycode = XKeysymToKeycode(xdisplay, sym);
  if (keycode == 0) return "no key for " + shortcut.text;
  unsigned mods = (shortcut.control ? ControlMask : 0) | (shortcut.shift ? ShiftMask : 0);
  // Caps Lock and Num Lock must not stop the shortcut from working.
  const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  gdk_x11_display_error_trap_push(display);
  for (unsigned lock : locks) XGrabKey(xdisplay, keycode, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(display);
  if (error != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : locks) XUngrabKey(xdisplay, keycode, mods | lock, root);
    gdk_x11_display_error_trap_pop_ignored(display);
    return error == BadAccess ? "the key combination is already taken by another program"
                              : "X error " + std::to_string(error);
  }
  grabs.push_back({shortcut, keycode});
  if (!filter_installed) {
    GdkWindow* root_window = gdk_get_default_root_window();
    // The root window hears where the keyboard focus goes (see on_root_event), as core
    // events: GDK would ask for its own kind, which the filter does not see.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(xdisplay, root, &attributes)) {
      XSelectInput(xdisplay, root, attributes.your_event_mask | FocusChangeMask);
    }
    gdk_window_add_filter(root_window, on_root_event, this);
    filter_installed = true;
  }
  return std::nullopt;
}

void GtkShell::watch_termination_signals(std::function<void()> on_signal) {
  // Libraries start threads of their own with signals unblocked, so the signals are taken
  // by handlers that wake the main loop rather than by waiting on a blocked set.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  auto* handler = new std::function<void()>(std::move(on_signal));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_CONTINUE;
    }, handler);
  }
}

int GtkShell::run() {
  gtk_main();
  return impl_->exit_code;
}

void GtkShell::quit(int code, std::function<void()> before_exit) {
  struct Quit {
    Impl* impl;
    int code;
    std::function<void()> before;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Quit*>(data);
        if (q->before) q->before();
        q->impl->exit_code = q->code;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new Quit{impl_.get(), code, std::move(before_exit)}, [](gpointer data) { delete static_cast<Quit*>(data); });
}

}  // namespace parlova
