#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace parlova::testing {

class PrivateBus;

// A session bus of the test's own (dbus-daemon with a private configuration and address,
// activating nothing) with GNOME Keyring on it, its login keyring made and unlocked with a
// test password. The user's own bus and keyring are never touched. While it lives, this
// process's DBUS_SESSION_BUS_ADDRESS names the private bus. GLib keeps the first session
// bus a process opens, even once it closed, so there is one per process (ctest runs each
// test in a process of its own), made before anything in the process used a session bus.
// The destructor ends both daemons. Throws std::runtime_error when either cannot start
// (scripts/setup.sh installs them).
class PrivateKeyring {
 public:
  static constexpr const char* kPassword = "parlova-test-password";

  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const;
  // Locks the login keyring, as the desktop does after a while or at a screen lock.
  void lock();
  // Takes the name of the keyring's unlock prompter and never answers it: an unlock then
  // waits as it does for a prompt the user leaves open. Without it an unlock is refused at
  // once, since nobody on this bus can ask for the password.
  void hold_prompts();

 private:
  void stop();

  std::filesystem::path dir_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t keyring_pid_ = -1;
  GDBusConnection* connection_ = nullptr;
  GDBusConnection* prompter_ = nullptr;
  GMainContext* never_run_ = nullptr;
  std::optional<std::string> saved_address_;
};

}  // namespace parlova::testing
