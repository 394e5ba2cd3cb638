/*
 * Gives tests their own D-Bus surroundings: a real private daemon, a socket that never answers, a
 * relay that answers late, and a stub desktop acting as tray watcher, notification server and
 * portal. The stub connects to a given bus address on its own thread, with its own main context,
 * registers its objects and then claims their names. Incoming calls are handled on that thread and
 * recorded under a mutex, and the accessors copy the records out for the test. Signals go the
 * other way, through on_thread. Tests can drive their own main context with spin_until while they
 * wait.
 */
#include "support/desktop_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/process.h"

namespace parlova::testing {

namespace {

// Returns an empty path on failure. mkdtemp writes the final name over the X characters in place,
// which is why it gets the string's own writable buffer.
std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// GDBus checks incoming calls against this description and rejects unknown methods or wrong
// argument types itself, so the handlers unpack their parameters without checking them. A method
// added to a handler must be described here too, or it is never reached.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// GlobalShortcuts must stay the first interface: start() leaves it out by beginning at index 1
// when the portal is to have no shortcuts.
constexpr const char* kPortalXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg name="options" type="a{sv}" direction="in"/><arg name="handle" type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg name="session_handle" type="o" direction="in"/><arg name="shortcuts" type="a(sa{sv})" direction="in"/>
      <arg name="parent_window" type="s" direction="in"/><arg name="options" type="a{sv}" direction="in"/>
      <arg name="handle" type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg name="app_id" type="s" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  </interface>
</node>)xml";

// Turns a unique bus name into the form used in portal object paths, so :1.42 becomes 1_42.
// Clients can work out the same path in advance and listen on it before they make a request.
std::string sender_part(const char* sender) {
  std::string s = sender;
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

// A missing key and a value that is not a string both give empty text. The "&s" format only
// borrows the characters from the variant, so returning a std::string copy lets callers release
// the variant afterwards.
std::string option_text(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  if (g_variant_lookup(options, key, "&s", &value)) return value;
  return "";
}

}  // namespace

// Without a dbus-daemon program or a temporary directory the constructor returns early and starts
// nothing.
PrivateBus::PrivateBus() {
  auto daemon = platform::find_program("dbus-daemon");
  dir_ = make_temp_dir("parlova-bus-");
  if (!daemon || dir_.empty()) return;
  auto config = dir_ / "session.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it. The policy lets any connection own any name, which the stub needs
  // in order to claim the desktop's well-known names.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                           "  </policy>\n</busconfig>\n";
  // With --nofork the daemon stays the very process started here instead of detaching, and
  // --print-address=1 makes it write its address to standard output, where the next statement
  // picks it up.
  daemon_ = std::make_unique<Program>(
      daemon->string(), std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"});
  address_ = daemon_->line(std::chrono::seconds(20));
}

PrivateBus::~PrivateBus() {
  // The daemon goes first, because its socket and configuration live in the directory removed
  // below.
  daemon_.reset();
  // With an error code, remove_all reports file system errors through it instead of throwing from
  // a destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Listens but never accepts. The kernel completes a client's connect from the backlog, so the
// client believes it is connected and then waits for an answer that does not come.
SilentBus::SilentBus() {
  dir_ = make_temp_dir("parlova-silent-");
  path_ = dir_ / "bus";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts out zeroed and the copy stops one byte short, so the path keeps its
  // terminator.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Listens on a socket of its own and hands each connection on to the target bus after the delay,
// so a client sees a bus that is there but slow to answer.
LateBus::LateBus(const std::string& target, std::chrono::milliseconds delay)
    : dir_(make_temp_dir("parlova-late-")), path_(dir_ / "bus"), delay_(delay) {
  const std::string prefix = "unix:path=";
  // Keeps only the path: unix:path=/tmp/b/bus,guid=12 gives /tmp/b/bus. Without a comma, find
  // returns npos, and the count is still large enough for substr to take everything up to the end.
  if (target.rfind(prefix, 0) == 0) target_ = target.substr(prefix.size(), target.find(',') - prefix.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // The pipe is created last, so a failure at any step leaves only the socket to close. No thread
  // is started in that case, which the destructor recognises by joinable().
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  // Starts only after the descriptors, target and delay are set, since serve() reads them without
  // a lock.
  thread_ = std::thread([this] { serve(); });
}

LateBus::~LateBus() {
  // The byte in the stop pipe wakes poll at once. The join has to finish before the descriptors
  // are closed, or the loop could go on polling numbers that now belong to other files.
  if (thread_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Accepts connections and, once each has waited its delay, relays it to the real bus.
void LateBus::serve() {
  // A negative bus means the pair has no bus connection and is kept out of the poll set, so what
  // the client has sent waits in its socket. A client of -1 marks the pair for removal at the end
  // of the round.
  struct Pair {
    int client, bus = -1;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Pair> pairs;
  for (;;) {
    // Rebuilt every round with a fixed layout: the stop pipe at 0, the listener at 1, then client
    // and bus side by side from 2 on. The relay loop depends on that pairing.
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      if (p.bus >= 0) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.bus, POLLIN, 0});
      }
    }
    // The 20 ms limit lets a due time be noticed when no descriptor has anything to report, so a
    // connection may be taken up slightly later than its delay.
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) pairs.push_back({client, -1, std::chrono::steady_clock::now() + delay_});
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& p : pairs) {
      if (p.bus >= 0 || now < p.due) continue;
      p.bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(p.bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(p.bus);
        p.bus = -2;  // the client is left hanging, as by a bus that never answers
      }
    }
    // Relay whatever is ready; a side that ends ends the pair. Credentials pass with the
    // first byte on a Unix socket, and the bus takes the relay's, which are the same user's.
    for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
      for (int side = 0; side < 2; ++side) {
        if (!fds[i + side].revents) continue;
        char buffer[65536];
        ssize_t n = ::read(fds[i + side].fd, buffer, sizeof buffer);
        // Picks the opposite end: side 0 is the client at i and writes to i + 1, side 1 is the bus
        // at i + 1 and writes to i.
        int to = fds[i + 1 - side].fd;
        // A read of zero bytes is the end of the stream. A write that takes fewer bytes than were
        // read also ends the pair, because the rest would be lost and the message stream broken.
        if (n <= 0 || ::write(to, buffer, static_cast<std::size_t>(n)) != n) {
          for (auto& p : pairs) {
            if (p.client == fds[i].fd) {
              ::close(p.client);
              ::close(p.bus);
              // Only marked here, because erasing would shift the vector while it is being walked.
              // The break that follows matters as well: both descriptors are closed now, and the
              // other side must not be read.
              p.client = -1;
            }
          }
          break;
        }
      }
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (const auto& p : pairs) {
    ::close(p.client);
    if (p.bus >= 0) ::close(p.bus);
  }
}

// State shared by the stub's thread and the test's. The mutex guards the recorded lists and the
// session; the options are set before the thread starts and only read later. The registered
// objects hold a plain pointer to this structure as their user data, so it has to outlive the
// connection, which the stub's thread closes before it ends.
struct DesktopStub::Impl {
  DesktopStubOptions options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* watcher_info = nullptr;
  GDBusNodeInfo* portal_info = nullptr;
  GDBusNodeInfo* notifications_info = nullptr;
  std::mutex mutex;
  std::vector<std::string> items, app_ids, notices;
  std::vector<Bound> bound;
  std::string session;

  // Portal methods answer in two steps: the call returns a request path at once, and the real
  // result follows as a Response signal on that path, sent to the caller alone. Code 0 means
  // success. The signal takes over the floating results variant, so callers do not release it.
  void respond(const char* destination, const std::string& path, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(connection, destination, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  // Records tray items only; registering a host is acknowledged and otherwise ignored. The null
  // return value stands for an empty reply.
  static void watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      std::lock_guard lock(self->mutex);
      self->items.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the only other property in the description.
    // The list can grow while a test reads it, hence the lock.
    std::lock_guard lock(self->mutex);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }

  // Keeps each notification as summary and body joined by a bar, so "Saved" with "a.wav" is
  // recorded as Saved|a.wav. CloseNotification falls through to the empty reply and removes
  // nothing.
  static void notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex);
        self->notices.push_back(std::string(summary) + "|" + body);
        // Taken after the append, so the first id is 1; zero is not a valid notification id.
        // Nothing is ever removed from the list, so ids do not repeat.
        id = static_cast<guint32>(self->notices.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stub", "parlova", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Serves the three portal interfaces. Registry is recognised by its interface name, ReadAll and
  // CreateSession by method, and what is left is BindShortcuts, so another method in the
  // description needs its own branch before that point.
  static void portal_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = method;
    if (std::string(interface) == "org.freedesktop.host.portal.Registry") {
      const gchar* app_id = nullptr;
      g_variant_get(parameters, "(&sa{sv})", &app_id, nullptr);
      std::lock_guard lock(self->mutex);
      self->app_ids.emplace_back(app_id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (name == "ReadAll") {
      // A null builder for an array type makes an empty array, so the settings answer has no
      // entries.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", nullptr));
      return;
    }
    // For sender :1.7 and handle_token t1, the request path ends in /request/1_7/t1, the path on
    // which the client expects its Response.
    std::string request_root = std::string(kPortalPath) + "/request/" + sender_part(sender) + "/";
    if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      std::string handle = request_root + option_text(options, "handle_token");
      std::string session = std::string(kPortalPath) + "/session/" + sender_part(sender) + "/" +
                            option_text(options, "session_handle_token");
      g_variant_unref(options);
      {
        // The session is stored before the reply goes out, so once the client has its answer,
        // press() already finds the right session.
        std::lock_guard lock(self->mutex);
        self->session = session;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      self->respond(sender, handle, 0, g_variant_builder_end(&results));
      return;
    }
    // BindShortcuts
    const gchar* session = nullptr;
    GVariant* shortcuts = nullptr;
    GVariant* options = nullptr;
    // The & parts are borrowed from the parameters, while the @ parts are new references that must
    // be released. The null pointer skips the parent window.
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr, &options);
    std::string handle = request_root + option_text(options, "handle_token");
    g_variant_unref(options);
    GVariantBuilder given;
    g_variant_builder_init(&given, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, shortcuts);
    const gchar* id = nullptr;
    GVariant* info = nullptr;
    // Each round yields a new reference to info, released inside the loop, but id only points into
    // shortcuts, which is why shortcuts is released after the loop.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &info)) {
      Bound b{id, option_text(info, "description"), option_text(info, "preferred_trigger")};
      g_variant_unref(info);
      const auto& keys = self->options.give_keys;
      // An empty give_keys grants keys to every shortcut. With give_keys holding just "rec", a
      // shortcut "mute" is still listed in the answer but with an empty trigger description, as
      // for one bound without keys.
      bool gets_keys = keys.empty() || std::find(keys.begin(), keys.end(), b.id) != keys.end();
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&out, "{sv}", "description", g_variant_new_string(b.description.c_str()));
      g_variant_builder_add(&out, "{sv}", "trigger_description", g_variant_new_string(gets_keys ? "Ctrl+Shift" : ""));
      g_variant_builder_add(&given, "(s@a{sv})", id, g_variant_builder_end(&out));
      std::lock_guard lock(self->mutex);
      self->bound.push_back(std::move(b));
    }
    g_variant_unref(shortcuts);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&given));
    // Sends whatever code the test chose, so a refusal can be played out as well. The requested
    // shortcuts have been recorded by then in either case.
    self->respond(sender, handle, self->options.bind_answer, g_variant_builder_end(&results));
  }

  // The name is ignored because version is the only property in the portal description.
  static GVariant* portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                   gpointer) {
    return g_variant_new_uint32(1);
  }

  // Runs on the stub's thread after its context has become the thread default, because GDBus
  // delivers calls to the context in force when an object is registered. Each object is registered
  // before its name is claimed, so a client that sees the name appear finds the object in place.
  // The first failure ends the start with false.
  bool start(const std::string& address) {
    connection = connect_to(address);
    if (!connection) return false;
    // With this flag on, GDBus would end the whole test process when the bus closes the
    // connection.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    if (options.tray_watcher) {
      watcher_info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{watcher_call, watcher_property, nullptr, {}};
      if (!g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", watcher_info->interfaces[0], &vtable,
                                             this, nullptr, nullptr) ||
          !own_name(connection, "org.kde.StatusNotifierWatcher")) {
        return false;
      }
    }
    if (options.notifications) {
      notifications_info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      static const GDBusInterfaceVTable vtable{notifications_call, nullptr, nullptr, {}};
      if (!g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                             notifications_info->interfaces[0], &vtable, this, nullptr, nullptr) ||
          !own_name(connection, "org.freedesktop.Notifications")) {
        return false;
      }
    }
    if (options.portal != DesktopStubOptions::Portal::absent) {
      portal_info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      static const GDBusInterfaceVTable vtable{portal_call, portal_property, nullptr, {}};
      bool with_shortcuts = options.portal == DesktopStubOptions::Portal::with_shortcuts;
      // The array ends with a null pointer. Beginning at 1 leaves out GlobalShortcuts and keeps
      // Registry and Settings.
      for (int i = with_shortcuts ? 0 : 1; portal_info->interfaces[i]; ++i) {
        if (!g_dbus_connection_register_object(connection, kPortalPath, portal_info->interfaces[i], &vtable, this,
                                               nullptr, nullptr)) {
          return false;
        }
      }
      if (!own_name(connection, "org.freedesktop.portal.Desktop")) return false;
    }
    return true;
  }
};

// Returns only once start() has finished on the new thread, so ready_ is final. That wait is also
// what allows the thread to use the local promise by reference.
DesktopStub::DesktopStub(const std::string& address, DesktopStubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<bool> started;
  auto ok = started.get_future();
  thread_ = std::thread([this, address, &started] {
    g_main_context_push_thread_default(impl_->context);
    started.set_value(impl_->start(address));
    // Runs even when start() failed, so the destructor finds a loop to quit in both cases.
    g_main_loop_run(impl_->loop);
    if (impl_->connection) {
      g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
      g_object_unref(impl_->connection);
    }
    g_main_context_pop_thread_default(impl_->context);
  });
  ready_ = ok.get();
}

DesktopStub::~DesktopStub() {
  // Quit from inside the loop: a quit made before the thread reached g_main_loop_run would be
  // forgotten by it, and the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  // The context holds its own reference to the attached source, so this one can be dropped right
  // away.
  g_source_unref(quit);
  // Everything below was in use by the thread and may be released only after the join.
  thread_.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  if (impl_->watcher_info) g_dbus_node_info_unref(impl_->watcher_info);
  if (impl_->portal_info) g_dbus_node_info_unref(impl_->portal_info);
  if (impl_->notifications_info) g_dbus_node_info_unref(impl_->notifications_info);
}

// Runs fn on the stub's thread and blocks until it has returned. The call record and the promise
// live on this stack frame and are passed by pointer, so the wait must not be removed.
void DesktopStub::on_thread(std::function<void()> fn) {
  std::promise<void> done;
  struct Call {
    std::function<void()>* fn;
    std::promise<void>* done;
  } call{&fn, &done};
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        c->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.get_future().wait();
}

// Returns a copy made under the lock, like the accessors below, because the stub's thread may be
// appending at the same moment.
std::vector<std::string> DesktopStub::registered_items() {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

std::vector<std::string> DesktopStub::registered_app_ids() {
  std::lock_guard lock(impl_->mutex);
  return impl_->app_ids;
}

std::vector<DesktopStub::Bound> DesktopStub::bound() {
  std::lock_guard lock(impl_->mutex);
  return impl_->bound;
}

std::vector<std::string> DesktopStub::notifications() {
  std::lock_guard lock(impl_->mutex);
  return impl_->notices;
}

std::string DesktopStub::session() {
  std::lock_guard lock(impl_->mutex);
  return impl_->session;
}

// Plays a key press or release. With other_session the signal names a session the stub never
// handed out, so a test can check that a client ignores signals that are not its own. The null
// destination makes it a broadcast.
void DesktopStub::press(const std::string& id, bool pressed, bool other_session) {
  std::string session = other_session ? std::string(kPortalPath) + "/session/other/s1" : this->session();
  on_thread([&] {
    g_dbus_connection_emit_signal(impl_->connection, nullptr, kPortalPath, "org.freedesktop.portal.GlobalShortcuts",
                                  pressed ? "Activated" : "Deactivated",
                                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0},
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    // Writes the queued signal out before on_thread returns, so it has left the stub by the time
    // press() does.
    g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
  });
}

// Opens a connection of its own instead of the shared one from g_bus_get, so several parties in
// one process stay separate. The second flag makes GDBus introduce itself to the daemon, which
// gives the connection its unique name. Returns null on failure, with the reason in why if given;
// otherwise the caller owns the reference.
GDBusConnection* connect_to(const std::string& address, std::string* why) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) {
    if (why) *why = error->message;
    g_error_free(error);
  }
  return connection;
}

// Asks the daemon directly and waits up to ten seconds for the result. Without the do-not-queue
// flag, a name already taken would put this connection in a waiting line; with it, the answer is a
// plain refusal and the function returns false.
bool own_name(GDBusConnection* connection, const std::string& name, std::string* why) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), guint32{G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE}), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    if (why) *why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return false;
  }
  // RequestName's answer for "the name is now yours".
  constexpr guint32 kPrimaryOwner = 1;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != kPrimaryOwner && why) *why = name + " has another owner";
  return result == kPrimaryOwner;
}

// Polls without blocking, so the deadline holds even when no event arrives. The condition is
// tested before the clock, so it is checked at least once even with a cap of zero. The short sleep
// happens only when nothing was dispatched, which lets waiting events run back to back. A null
// context stands for the global default one.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds cap) {
  auto deadline = std::chrono::steady_clock::now() + cap;
  GMainContext* context = g_main_context_get_thread_default();
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace parlova::testing
