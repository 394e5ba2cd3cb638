/*
 * Follows the tray host and brings in the global shortcuts, reporting both through callbacks and
 * keeping the latest answers for tray_host() and shortcuts(). On X11 the keys are grabbed at once,
 * without waiting for the bus; elsewhere the shortcuts are bound through the portal as soon as a
 * bus is there. Failing to open the bus leads to a timer and another try, with growing waits,
 * until one opening succeeds. All of this runs on the creating thread's main context, so only the
 * two stored answers are guarded for other threads.
 */
#include "platform/desktop_services.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/portal_shortcuts.h"
#include "platform/session_bus.h"

namespace parlova::platform {

namespace {
// The bus name of the tray host's registry, which tray icons announce themselves to.
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
}  // namespace

// Shared ownership lets the asynchronous callbacks hold weak pointers: an answer arriving after
// the owner is gone finds nothing to lock and is dropped. It also means weak_from_this() works
// only once make_shared has finished, so the work starts from the DesktopServices constructor.
struct DesktopServices::State : std::enable_shared_from_this<State> {
  Options options;
  std::vector<Shortcut> shortcuts;
  Callbacks callbacks;
  std::atomic<bool> tray{false};
  mutable std::mutex status_mutex;
  ShortcutsStatus status{ShortcutWay::pending, {}};
  std::shared_ptr<SessionBus> bus;
  std::unique_ptr<PortalShortcuts> portal;
  // Where the services live, and the next try at the bus while there is none.
  GMainContext* context = g_main_context_ref_thread_default();
  // Holds a reference of its own while a timer is waiting; null means that none is.
  GSource* retry = nullptr;
  std::chrono::milliseconds next_retry{0};
  bool told_no_bus = false;
  // Empty until the first report, so that a first "false" still reaches the callback; later
  // repeats are dropped.
  std::optional<bool> tray_told;

  ~State() {
    if (retry) {
      g_source_destroy(retry);
      g_source_unref(retry);
    }
    g_main_context_unref(context);
  }

  void set_status(ShortcutWay way, std::vector<std::string> unavailable) {
    std::lock_guard lock(status_mutex);
    status = {way, std::move(unavailable)};
  }

  void tray_changed(bool present) {
    if (tray_told == present) return;
    tray_told = present;
    tray = present;
    if (callbacks.tray_host) callbacks.tray_host(present);
  }

  void failed(const Shortcut& s, const std::string& why) {
    if (callbacks.shortcut_failed) callbacks.shortcut_failed(s, why);
  }

  // Each shortcut is tried on its own, so one refused combination does not cost the others. The
  // callback for a refused one runs before the new status is stored, and without the mutex held.
  void grab_keys() {
    std::vector<std::string> unavailable;
    for (const auto& s : shortcuts) {
      auto why = options.grab ? options.grab(s) : std::optional<std::string>("no way to grab keys");
      if (why) {
        unavailable.push_back(s.id);
        failed(s, *why);
      }
    }
    set_status(ShortcutWay::x11, std::move(unavailable));
  }

  // Not final when the bus was the cause: if it answers later, binding runs again and replaces
  // this status, so a shortcut reported as failed may still start to work.
  void no_portal(const std::string& why) {
    set_status(ShortcutWay::none, {});
    for (const auto& s : shortcuts) failed(s, why);
  }

  void open_bus() {
    SessionBus::open(options.bus_address, options.bus_limit,
                     [weak = weak_from_this()](std::shared_ptr<SessionBus> bus, const std::string& why_not) {
                       auto self = weak.lock();
                       // A second opening answering after the first one: one bus is enough.
                       if (!self || self->bus) return;
                       if (!bus) {
                         self->no_bus_yet(why_not);
                         return;
                       }
                       // An opening can succeed while the timer for the next try is still waiting;
                       // that try is no longer wanted.
                       self->stop_retrying();
                       self->bus = std::move(bus);
                       self->bus->watch_name(kTrayWatcher, [weak = self->weak_from_this()](bool owned) {
                         if (auto self = weak.lock()) self->tray_changed(owned);
                       });
                       if (!self->options.x11) self->bind_through_portal();
                     });
  }

  // Said once; the bus is tried again until it answers.
  void no_bus_yet(const std::string& why) {
    if (!told_no_bus) {
      told_no_bus = true;
      tray_changed(false);
      if (!options.x11) no_portal("no session bus: " + why);
    }
    // One timer at a time, even when several openings fail.
    if (retry) return;
    // With the default options the waits are 1, 2, 4, 8 and 16 seconds, then 30, since 32 is over
    // the cap.
    next_retry = next_retry.count() == 0 ? options.bus_retry : std::min(next_retry * 2, options.bus_retry_cap);
    retry = g_timeout_source_new(static_cast<guint>(next_retry.count()));
    g_source_set_callback(
        retry,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<State>*>(data)->lock()) {
            // Cleared before the new opening, because no_bus_yet schedules nothing while `retry`
            // is set. The return value below takes the finished source off the context.
            g_source_unref(self->retry);
            self->retry = nullptr;
            if (!self->bus) self->open_bus();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<State>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    // The source owns the heap-allocated weak pointer and deletes it when destroyed, whether the
    // timer fired or was cancelled.
    g_source_attach(retry, context);
  }

  void stop_retrying() {
    if (!retry) return;
    g_source_destroy(retry);
    g_source_unref(retry);
    retry = nullptr;
  }

  void bind_through_portal() {
    std::vector<PortalShortcuts::Entry> entries;
    for (const auto& s : shortcuts) {
      entries.push_back({s.id, s.description, PortalShortcuts::trigger_for(s.control, s.shift, s.key)});
    }
    PortalShortcuts::Callbacks portal_callbacks;
    portal_callbacks.bound = [weak = weak_from_this()](std::optional<std::vector<std::string>> bound,
                                                       const std::string& why_not) {
      auto self = weak.lock();
      if (!self) return;
      // No list at all means that the portal cannot be used; a list, even an empty one, means that
      // it answered, and the shortcuts missing from it got no keys.
      if (!bound) {
        self->no_portal(why_not);
        return;
      }
      std::vector<std::string> unavailable;
      for (const auto& s : self->shortcuts) {
        if (std::find(bound->begin(), bound->end(), s.id) != bound->end()) continue;
        unavailable.push_back(s.id);
        self->failed(s, "the desktop gave it no keys");
      }
      self->set_status(ShortcutWay::portal, std::move(unavailable));
    };
    portal_callbacks.activated = [weak = weak_from_this()](const std::string& id, bool pressed) {
      auto self = weak.lock();
      if (!self || !self->callbacks.shortcut) return;
      // The portal reports only the id, so the full shortcut is looked up; an unknown id is
      // ignored.
      for (const auto& s : self->shortcuts) {
        if (s.id == id) self->callbacks.shortcut(s, pressed);
      }
    };
    portal = std::make_unique<PortalShortcuts>(bus, options.app_id, std::move(entries), std::move(portal_callbacks));
  }
};

DesktopServices::DesktopServices(Options options, std::vector<Shortcut> shortcuts, Callbacks callbacks)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->shortcuts = std::move(shortcuts);
  state_->callbacks = std::move(callbacks);
  if (state_->options.x11) state_->grab_keys();
  state_->open_bus();
}

DesktopServices::~DesktopServices() {
  // The portal object was built on the bus, so it goes first. Both are released here explicitly,
  // since a callback still running may keep the state alive a little longer.
  state_->portal.reset();
  state_->bus.reset();
}

bool DesktopServices::tray_host() const { return state_->tray; }

ShortcutsStatus DesktopServices::shortcuts() const {
  std::lock_guard lock(state_->status_mutex);
  return state_->status;
}

}  // namespace parlova::platform
