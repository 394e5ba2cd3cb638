#pragma once
// A connection of the program's own to the desktop's session bus, for what the desktop
// offers there: the tray host and the desktop portal. Opening it never blocks: the answer
// comes on the main context of the thread that asked, within a short limit, so a bus that
// does not answer only means a desktop without those services.
//
// Everything here runs on that one main context (the window system's, in the program):
// callbacks are called there and the bus is used and destroyed there.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlova::platform {

class SessionBus {
 public:
  // The bus, or null with the reason there is none.
  using Opened = std::function<void(std::shared_ptr<SessionBus> bus, const std::string& why_not)>;

  // Opens the bus at `address`, or where the session names it when empty
  // (DBUS_SESSION_BUS_ADDRESS, else the bus socket in the user's runtime folder; never a bus
  // started for the occasion). `done` is called on the calling thread's main context, at
  // the latest when `limit` has passed. A bus still being opened then (one slow to answer,
  // as at a busy login) is waited for all the same: `done` is called a second time when it
  // answers late, with the bus or why there is none.
  static void open(const std::string& address, std::chrono::milliseconds limit, Opened done);

  explicit SessionBus(GDBusConnection* connection);  // takes the reference
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // Calls `changed` with whether `name` has an owner: once when first known, then at every
  // change, for as long as this bus lives.
  void watch_name(const std::string& name, std::function<void(bool owned)> changed);

 private:
  GDBusConnection* connection_;
  std::vector<guint> watches_;
};

// Takes GLib's shared connection to the session's bus (the one the tray icon's and the
// notifications' libraries use) and keeps it for the life of the process, without waiting
// for it. Held by nobody, the shared connection is dropped whenever its last user lets go
// and made anew by the next; a thread letting go as the main thread takes it leaves the
// taker a dead object (seen as a tray icon that never registers and notifications that never
// show). Call once, on the main thread, before other threads use the bus.
void hold_shared_session_bus();

// The address of the session's bus as the environment names it; empty when it names none.
std::string session_bus_address();

}  // namespace parlova::platform
