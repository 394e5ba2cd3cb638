/*
 * Finds the session bus's address, connects to it privately under a time limit, and wraps the
 * connection in an object that also watches bus names. An opening is shared by reference between
 * its timer and its pending connect; both answer through one callback, and the answered flag tells
 * a first answer from a late one. Sources are attached to the caller's thread-default context, so
 * that context has to run for anything to be answered. Separately, GLib's own shared connection
 * can be taken and kept.
 */
#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace parlova::platform {

namespace {

// One opening under way: whichever comes first, the connection or the end of the limit,
// answers; a connection after the limit answers once more.
struct Opening {
  SessionBus::Opened done;
  GCancellable* cancellable = g_cancellable_new();
  GSource* limit = nullptr;
  bool answered = false;
  std::chrono::milliseconds limit_ms{0};
  ~Opening() {
    if (limit) g_source_unref(limit);
    g_object_unref(cancellable);
  }
  void answer(std::shared_ptr<SessionBus> bus, const std::string& why_not) {
    answered = true;
    // The timer's callback data holds a reference to this opening, while the opening holds the
    // timer. Destroying the source drops that reference and breaks the cycle.
    if (limit) g_source_destroy(limit);
    done(std::move(bus), why_not);
  }
};

using OpeningRef = std::shared_ptr<Opening>;

void delete_ref(gpointer data) { delete static_cast<OpeningRef*>(data); }

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  // The connect call has no destroy hook for its data, so the heap reference is freed here; the
  // local copy keeps the opening alive until return.
  OpeningRef op = *static_cast<OpeningRef*>(data);
  delete static_cast<OpeningRef*>(data);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (op->answered) {
    // Late: the caller was told there is no bus yet, and is now told how it ended.
    if (connection) {
      // The new object takes over the reference that the finish call returned.
      op->done(std::make_shared<SessionBus>(connection), "");
    } else {
      std::string why = error ? error->message : "unknown error";
      op->done(nullptr, why);
    }
    if (error) g_error_free(error);
    return;
  }
  if (connection) {
    op->answer(std::make_shared<SessionBus>(connection), "");
  } else {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    op->answer(nullptr, why);
  }
}

gboolean on_limit(gpointer data) {
  // A copy, because answering destroys the source that owns the other reference.
  OpeningRef op = *static_cast<OpeningRef*>(data);
  if (!op->answered) {
    op->answer(nullptr, "the session bus did not answer within " + std::to_string(op->limit_ms.count()) + " ms");
  }
  return G_SOURCE_REMOVE;
}

void attach(GSource* source) { g_source_attach(source, g_main_context_get_thread_default()); }

}  // namespace

// A non-empty variable wins unchecked; otherwise the runtime folder must contain a real socket.
// With /run/user/1000 the result is unix:path=/run/user/1000/bus. Empty means no bus was found.
std::string session_bus_address() {
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && *named) return named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  // Characters special in D-Bus addresses must be escaped: a space becomes %20.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

void hold_shared_session_bus() {
  // With no bus named GLib would start one of its own for the occasion.
  if (session_bus_address().empty()) return;
  // GLib hands out the same connection while someone references it, so the reference kept on
  // success preserves the setting made below for later users.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
              GError* error = nullptr;
              GDBusConnection* shared = g_bus_get_finish(result, &error);
              if (!shared) {
                g_error_free(error);
                return;
              }
              // Never let go; nor end the program when the bus goes away.
              g_dbus_connection_set_exit_on_close(shared, FALSE);
            },
            nullptr);
}

void SessionBus::open(const std::string& address, std::chrono::milliseconds limit, Opened done) {
  auto op = std::make_shared<Opening>();
  op->done = std::move(done);
  op->limit_ms = limit;
  std::string where = address.empty() ? session_bus_address() : address;
  if (where.empty()) {
    // Answered from the main context all the same, so callers see one order of events.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          OpeningRef op = *static_cast<OpeningRef*>(data);
          op->answer(nullptr, "the session names no bus");
          return G_SOURCE_REMOVE;
        },
        new OpeningRef(op), delete_ref);
    attach(idle);
    // The context keeps its own reference once the source is attached.
    g_source_unref(idle);
    return;
  }
  op->limit = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(op->limit, on_limit, new OpeningRef(op), delete_ref);
  attach(op->limit);
  // Reaching the limit does not cancel this attempt, so it can still deliver a connection
  // afterwards.
  g_dbus_connection_new_for_address(where.c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, op->cancellable, on_connected, new OpeningRef(op));
}

SessionBus::SessionBus(GDBusConnection* connection) : connection_(connection) {
  // The program goes on without the bus when it goes away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

SessionBus::~SessionBus() {
  // Unwatch before closing, so that the close is not reported to watchers as names vanishing. This
  // also frees their callbacks.
  for (guint id : watches_) g_bus_unwatch_name(id);
  g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
  g_object_unref(connection_);
}

// GLib reports the current state first, then changes; a lost connection counts as not owned. The
// heap copy of the callback lives until the watch ends.
void SessionBus::watch_name(const std::string& name, std::function<void(bool owned)> changed) {
  using Changed = std::function<void(bool)>;
  watches_.push_back(g_bus_watch_name_on_connection(
      connection_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { (*static_cast<Changed*>(data))(true); },
      [](GDBusConnection*, const gchar*, gpointer data) { (*static_cast<Changed*>(data))(false); },
      new Changed(std::move(changed)), [](gpointer data) { delete static_cast<Changed*>(data); }));
}

}  // namespace parlova::platform
