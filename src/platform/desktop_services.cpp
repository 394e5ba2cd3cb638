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

struct DesktopServices::State : std::enable_shared_from_this<State> {
  Options options;
  std::vector<Shortcut> shortcuts;
  Callbacks callbacks;
  std::atomic<bool> tray{false};
  mutable std::mutex status_mutex;
  ShortcutsStatus status{ShortcutWay::pending, {}};
  std::shared_ptr<SessionBus> bus;
  std::unique_ptr<PortalShortcuts> portal;

  void set_status(ShortcutWay way, std::vector<std::string> unavailable) {
    std::lock_guard lock(status_mutex);
    status = {way, std::move(unavailable)};
  }

  void tray_changed(bool present) {
    tray = present;
    if (callbacks.tray_host) callbacks.tray_host(present);
  }

  void failed(const Shortcut& s, const std::string& why) {
    if (callbacks.shortcut_failed) callbacks.shortcut_failed(s, why);
  }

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

  void no_portal(const std::string& why) {
    set_status(ShortcutWay::none, {});
    for (const auto& s : shortcuts) failed(s, why);
  }

  void open_bus() {
    SessionBus::open(options.bus_address, options.bus_limit,
                     [weak = weak_from_this()](std::shared_ptr<SessionBus> bus, const std::string& why_not) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (!bus) {
                         self->tray_changed(false);
                         if (!self->options.x11) self->no_portal("no session bus: " + why_not);
                         return;
                       }
                       self->bus = std::move(bus);
                       self->bus->watch_name(kTrayWatcher, [weak = self->weak_from_this()](bool owned) {
                         if (auto self = weak.lock()) self->tray_changed(owned);
                       });
                       if (!self->options.x11) self->bind_through_portal();
                     });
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
  state_->portal.reset();
  state_->bus.reset();
}

bool DesktopServices::tray_host() const { return state_->tray; }

ShortcutsStatus DesktopServices::shortcuts() const {
  std::lock_guard lock(state_->status_mutex);
  return state_->status;
}

}  // namespace parlova::platform
