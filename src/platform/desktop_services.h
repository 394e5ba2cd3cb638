#pragma once
// What the program needs of the desktop beyond its windows: whether a tray host is there to
// show the tray icon (and so whether a closed main window may hide), and which way the
// global shortcuts come in: X11 key grabs on an X11 display, the desktop portal elsewhere,
// or none at all.
//
// Both answers come from the session bus, opened within a short limit: no bus, or one that
// does not answer, is a desktop without a tray host and without the portal for now. Only
// for now: a bus slow to answer (a busy login) is still waited for, one missing or refusing
// is tried again, less and less often, and once it answers the tray host and the portal
// are taken as if it had answered at once. The tray host is followed for the life of the
// program, so one that starts later (or goes) is seen.
// Everything runs on the main context of the thread that made this object; the two answers
// may be read from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace parlova::platform {

class DesktopServices {
 public:
  struct Options {
    std::string bus_address;  // empty: the session's own bus
    std::chrono::milliseconds bus_limit{2000};
    // The first wait before the bus is tried again; each further wait is twice as long, up
    // to `bus_retry_cap`.
    std::chrono::milliseconds bus_retry{1000};
    std::chrono::milliseconds bus_retry_cap{30000};
    // An X11 display: the shortcuts are key grabs, which need no bus.
    bool x11 = false;
    // Grabs the shortcut's keys on X11; the reason when it cannot.
    std::function<std::optional<std::string>(const Shortcut&)> grab;
    // The program's id, as the portal knows it.
    std::string app_id;
  };
  struct Callbacks {
    // Whether a tray host is there: once when first known, then at every change.
    std::function<void(bool present)> tray_host;
    // A shortcut bound through the portal was pressed or released.
    std::function<void(const Shortcut&, bool pressed)> shortcut;
    // A shortcut that will not work, and why.
    std::function<void(const Shortcut&, const std::string& why)> shortcut_failed;
  };

  DesktopServices(Options options, std::vector<Shortcut> shortcuts, Callbacks callbacks);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  bool tray_host() const;
  ShortcutsStatus shortcuts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlova::platform
