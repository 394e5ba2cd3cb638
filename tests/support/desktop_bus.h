#pragma once
// A session bus of the test's own and stand-ins for what a desktop offers on it: the tray
// host's registry (org.kde.StatusNotifierWatcher), the notification service and the desktop
// portal with or without its global shortcuts. Never the user's bus: dbus-daemon runs with a private
// configuration that starts no service of its own.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace parlova::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  // Empty when dbus-daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Program> daemon_;
  std::string address_;
};

// A socket that takes connections and never says a word: a bus that hangs.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path dir_, path_;
  int fd_ = -1;
};

// A bus slow to answer, as at a busy login: a socket that passes each connection on to the
// bus at `target` (a "unix:path=" address) only once `delay` has passed since it came.
class LateBus {
 public:
  LateBus(const std::string& target, std::chrono::milliseconds delay);
  ~LateBus();
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  void serve();
  std::filesystem::path dir_, path_, target_;
  std::chrono::milliseconds delay_;
  int fd_ = -1, stop_[2] = {-1, -1};
  std::thread thread_;
};

struct DesktopStubOptions {
  bool tray_watcher = false;
  enum class Portal { absent, without_shortcuts, with_shortcuts };
  Portal portal = Portal::absent;
  // The answer to BindShortcuts: 0 granted, 1 cancelled by the user, 2 otherwise refused.
  guint32 bind_answer = 0;
  // The shortcuts given keys; the others come back without any. Empty: all.
  std::vector<std::string> give_keys;

  // The notification service (org.freedesktop.Notifications).
  bool notifications = false;

  DesktopStubOptions& with_tray_watcher() { return tray_watcher = true, *this; }
  DesktopStubOptions& with_notifications() { return notifications = true, *this; }
  DesktopStubOptions& with_portal(Portal kind) { return portal = kind, *this; }
  DesktopStubOptions& answering_bind(guint32 answer) { return bind_answer = answer, *this; }
  DesktopStubOptions& giving_keys_to(std::vector<std::string> ids) { return give_keys = std::move(ids), *this; }
};

// The desktop's services on a bus, served from a thread of their own.
class DesktopStub {
 public:
  DesktopStub(const std::string& address, DesktopStubOptions options);
  ~DesktopStub();
  // Whether it connected and owns its names.
  bool ready() const { return ready_; }

  struct Bound {
    std::string id, description, trigger;
    bool operator==(const Bound&) const = default;
  };
  // What it was asked, so far.
  std::vector<std::string> registered_items();
  std::vector<std::string> registered_app_ids();
  std::vector<Bound> bound();
  // The notifications shown, as "summary|body".
  std::vector<std::string> notifications();
  std::string session();
  // The portal's signal for a shortcut of the session (or of another session).
  void press(const std::string& id, bool pressed, bool other_session = false);

  struct Impl;

 private:
  // Runs `fn` on the stub's thread and waits for it.
  void on_thread(std::function<void()> fn);
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  bool ready_ = false;
};

// A connection of its own to the bus at `address` (never GLib's shared session bus), or
// null with the reason in `why` when given.
GDBusConnection* connect_to(const std::string& address, std::string* why = nullptr);

// Asks the bus for `name` without queueing for it; true once `connection` owns it, else
// false with the reason in `why` when given.
bool own_name(GDBusConnection* connection, const std::string& name, std::string* why = nullptr);

// Runs the calling thread's default main context until `done` says so or `cap` has
// passed (only so that a fault fails the test instead of hanging it); answers whether
// `done` said so. `done` is asked once more after each round, never after it said yes.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds cap = std::chrono::seconds(20));

}  // namespace parlova::testing
