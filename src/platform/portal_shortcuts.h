#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), the
// way a Wayland desktop lets a program have keys that act while another program has the
// focus. The portal asks the user to confirm the keys (and may let them choose others),
// so binding takes as long as the user does; until then nothing is bound.
//
// The steps, each answered on the bus's main context: register the program's id with the
// portal (older portals have no such call, which is fine), read the interface's version
// (no answer: the portal does not offer it), create a session, bind the shortcuts, then
// follow the portal's Activated and Deactivated signals for that session.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/session_bus.h"

namespace parlova::platform {

class PortalShortcuts {
 public:
  struct Entry {
    std::string id;
    std::string description;  // what the desktop shows the user
    std::string trigger;      // the keys asked for, as the portal writes them: "CTRL+SHIFT+r"
  };
  struct Callbacks {
    // Once: the ids the desktop bound (perhaps not all), or nothing and the reason.
    std::function<void(std::optional<std::vector<std::string>> bound, const std::string& why_not)> bound;
    // A bound shortcut was pressed (true) or released (false).
    std::function<void(const std::string& id, bool pressed)> activated;
  };

  // Starts binding at once; the callbacks run on the bus's main context while this lives.
  PortalShortcuts(std::shared_ptr<SessionBus> bus, std::string app_id, std::vector<Entry> entries, Callbacks callbacks);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // The portal's way of writing Control, Shift and a letter.
  static std::string trigger_for(bool control, bool shift, char key);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlova::platform
