/*
 * Asks the desktop portal over D-Bus for global shortcuts and reports presses and releases of
 * those granted. The work is a chain in which each step starts from the answer to the one before:
 * register the program, read the interface's version, create a session, follow its signals, bind
 * the shortcuts. State holds the chain together, and D-Bus callbacks reach it through weak
 * pointers, so an answer that arrives after it is gone is dropped. The outcome goes to
 * callbacks.bound, either as the ids that have keys or as the reason for a failure.
 */
#include "platform/portal_shortcuts.h"

#include <utility>

namespace parlova::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
// The bus may start the portal for the first call, which takes a moment on a busy desktop.
constexpr int kCallLimitMs = 10000;

// Gives an empty string for null and for any other type, so that callers can treat a missing value
// and a wrongly typed one alike.
std::string variant_text(GVariant* v) {
  if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
    return g_variant_get_string(v, nullptr);
  return "";
}

}  // namespace

// Must be owned by a shared_ptr before start() runs, because subscribe() and call() use
// weak_from_this(), which is still empty inside a constructor.
struct PortalShortcuts::State : std::enable_shared_from_this<State> {
  using Answered = std::function<void(State&, guint32 code, GVariant* results)>;

  std::shared_ptr<SessionBus> bus;
  std::string app_id;
  std::vector<Entry> entries;
  Callbacks callbacks;
  GCancellable* cancellable = g_cancellable_new();
  std::string session;
  std::vector<guint> signal_watches;
  guint response_watch = 0;
  std::string response_path;
  Answered on_response;
  int tokens = 0;
  bool finished = false;

  ~State() { g_object_unref(cancellable); }

  GDBusConnection* connection() const { return bus->connection(); }

  // Cancelling comes first, so that a reply still pending is ignored by the check in call() even
  // while State is alive. Close is sent without a callback or the cancellable: its result is not
  // waited for, and stopping must not cancel it.
  void stop() {
    g_cancellable_cancel(cancellable);
    forget_response();
    for (guint id : signal_watches) g_dbus_connection_signal_unsubscribe(connection(), id);
    signal_watches.clear();
    if (!session.empty()) {
      g_dbus_connection_call(connection(), kPortal, session.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr, nullptr);
    }
  }

  void fail(const std::string& why) {
    if (finished) return;
    finished = true;
    forget_response();
    callbacks.bound(std::nullopt, why);
  }

  std::string new_token() { return "parlova" + std::to_string(++tokens); }

  // Where the portal puts the request object for `token`: named after this connection.
  std::string request_path(const std::string& token) const {
    // For a connection named :1.42 and the token parlova1 the result is
    // /org/freedesktop/portal/desktop/request/1_42/parlova1. The colon goes and the dots become
    // underscores, since an object path allows neither.
    std::string sender = g_dbus_connection_get_unique_name(connection());
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
  }

  void forget_response() {
    if (response_watch) g_dbus_connection_signal_unsubscribe(connection(), response_watch);
    response_watch = 0;
    on_response = nullptr;
  }

  // Handlers are plain function pointers, so they capture nothing and get what they need through
  // State. The Watch belongs to the subscription, whose free function deletes it.
  guint subscribe(const char* interface, const char* member, const char* path,
                  void (*handler)(State&, GVariant* parameters, const char* path)) {
    struct Watch {
      std::weak_ptr<State> state;
      void (*handler)(State&, GVariant*, const char*);
    };
    return g_dbus_connection_signal_subscribe(
        connection(), kPortal, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* object_path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* watch = static_cast<Watch*>(data);
          // The locked pointer keeps State alive until the handler returns, even if a callback
          // destroys the PortalShortcuts meanwhile.
          if (auto state = watch->state.lock()) watch->handler(*state, parameters, object_path);
        },
        new Watch{weak_from_this(), handler}, [](gpointer data) { delete static_cast<Watch*>(data); });
  }

  void listen_for_response(const std::string& path) {
    if (response_watch) g_dbus_connection_signal_unsubscribe(connection(), response_watch);
    response_path = path;
    response_watch =
        subscribe(kRequestInterface, "Response", path.c_str(), [](State& s, GVariant* parameters, const char*) {
          if (!s.on_response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          guint32 code = 0;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          // The handler is moved out and the watch dropped before it runs, because it may itself
          // start the next request: the answer to CreateSession leads to bind(), whose new watch
          // and handler would be lost if forget_response() came afterwards.
          auto answered = std::move(s.on_response);
          s.forget_response();
          answered(s, code, results);
          g_variant_unref(results);
        });
  }

  using Reply = void (*)(State&, GVariant* reply, GError* error);

  // Sends one method call and hands `reply` either a value or an error. Both are freed here
  // afterwards, so a handler must not keep them. A null reply_type accepts any reply. The time
  // limit covers only the method's own reply, not the user's decision, which comes later as a
  // Response signal.
  void call(const char* interface, const char* method, GVariant* parameters, const char* reply_type, Reply reply,
            const char* path = kPortalPath) {
    struct Pending {
      std::weak_ptr<State> state;
      Reply reply;
    };
    g_dbus_connection_call(
        connection(), kPortal, path, interface, method, parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A cancelled call still completes, with an error; the second check keeps that from
          // being reported as a portal failure after stop().
          if (auto state = pending->state.lock(); state && !g_cancellable_is_cancelled(state->cancellable)) {
            pending->reply(*state, reply, error);
          }
          if (reply) g_variant_unref(reply);
          if (error) g_error_free(error);
        },
        new Pending{weak_from_this(), reply});
  }

  // A portal request: its answer comes later as the Response signal of a request object,
  // which is listened for before the call so that no answer is missed.
  void request(const char* method, GVariant* parameters, const std::string& token, Answered answered) {
    listen_for_response(request_path(token));
    on_response = std::move(answered);
    call(kShortcutsInterface, method, parameters, "(o)", [](State& s, GVariant* reply, GError* error) {
      if (!reply) {
        s.fail(std::string("the desktop portal refused the request: ") + (error ? error->message : "no answer"));
        return;
      }
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      // Older portals name the request object otherwise.
      if (s.on_response && handle && s.response_path != handle) s.listen_for_response(handle);
    });
  }

  // The result of Register is ignored. Reading the version property then shows whether the portal
  // has the shortcuts interface at all: the number is not used, only whether a reply came.
  void start() {
    call(kRegistryInterface, "Register", g_variant_new("(sa{sv})", app_id.c_str(), nullptr), nullptr,
         [](State& s, GVariant*, GError*) {
           // Portals without the registry, or that know the program already, say no; the
           // shortcuts are asked for all the same.
           s.call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kShortcutsInterface, "version"),
                  "(v)", [](State& s, GVariant* reply, GError* error) {
                    if (!reply) {
                      s.fail(std::string("the desktop portal offers no global shortcuts: ") +
                             (error ? error->message : "no answer"));
                      return;
                    }
                    s.create_session();
                  });
         });
  }

  void create_session() {
    // The request gets parlova1 and the session parlova2; bind() then takes parlova3, so no two
    // objects asked for by this State share a token.
    std::string token = new_token();
    std::string session_token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token, [](State& s, guint32 code, GVariant* results) {
      if (code != 0) {
        s.fail("the desktop declined a shortcuts session (answer " + std::to_string(code) + ")");
        return;
      }
      GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
      s.session = variant_text(handle);
      if (handle) g_variant_unref(handle);
      if (s.session.empty() || !g_variant_is_object_path(s.session.c_str())) {
        // Cleared so that stop() does not send Close to something that is not an object path.
        s.session.clear();
        s.fail("the desktop portal named no shortcuts session");
        return;
      }
      // The signals are followed before the binding is asked for, so that a press right after the
      // desktop accepts is not missed.
      s.follow_activations();
      s.bind();
    });
  }

  void follow_activations() {
    signal_watches.push_back(subscribe(kShortcutsInterface, "Activated", kPortalPath,
                                       [](State& s, GVariant* p, const char*) { s.activation(p, true); }));
    signal_watches.push_back(subscribe(kShortcutsInterface, "Deactivated", kPortalPath,
                                       [](State& s, GVariant* p, const char*) { s.activation(p, false); }));
  }

  void activation(GVariant* parameters, bool pressed) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* from = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &from, &id, nullptr, nullptr);
    // The signals come from the portal's one shared object and name their session, so those of any
    // other session are passed over here.
    if (session == from && callbacks.activated) callbacks.activated(id, pressed);
  }

  void bind() {
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& e : entries) {
      GVariantBuilder info;
      g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(e.description.c_str()));
      g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(e.trigger.c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", e.id.c_str(), &info);
    }
    std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), token,
            [](State& s, guint32 code, GVariant* results) {
              if (code != 0) {
                s.fail("the desktop declined the shortcuts (answer " + std::to_string(code) + ")");
                return;
              }
              std::vector<std::string> bound;
              // Results without a list leave `bound` empty, which is still reported as an answer
              // with no shortcuts, not as a failure.
              GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
              if (list) {
                GVariantIter it;
                g_variant_iter_init(&it, list);
                const gchar* id = nullptr;
                GVariant* info = nullptr;
                while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &info)) {
                  // A shortcut the user left without keys comes back with an empty description.
                  GVariant* trigger = g_variant_lookup_value(info, "trigger_description", nullptr);
                  // A missing description counts as having keys; one that is present but empty, or
                  // not text, leaves the id out.
                  bool has_keys = !trigger || !variant_text(trigger).empty();
                  if (trigger) g_variant_unref(trigger);
                  if (has_keys) bound.emplace_back(id);
                  g_variant_unref(info);
                }
                g_variant_unref(list);
              }
              s.finished = true;
              s.callbacks.bound(std::move(bound), "");
            });
  }
};

PortalShortcuts::PortalShortcuts(std::shared_ptr<SessionBus> bus, std::string app_id, std::vector<Entry> entries,
                                 Callbacks callbacks)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(bus);
  state_->app_id = std::move(app_id);
  state_->entries = std::move(entries);
  state_->callbacks = std::move(callbacks);
  state_->start();
}

PortalShortcuts::~PortalShortcuts() { state_->stop(); }

// With control, shift and 'R' this gives CTRL+SHIFT+R: the modifiers come in this fixed order, and
// the key is appended as given, its case unchanged.
std::string PortalShortcuts::trigger_for(bool control, bool shift, char key) {
  std::string trigger;
  if (control) trigger += "CTRL+";
  if (shift) trigger += "SHIFT+";
  return trigger + key;
}

}  // namespace parlova::platform
