#pragma once
// Where the user's API keys live: the desktop's Secret Service (through libsecret) when the
// session bus offers one, otherwise a file that only the owner may read. Keys go in and are
// tested for; they never come back out to the page — the core fills them into requests.
//
// A Secret Service that does not answer (a locked keyring whose unlock prompt nobody
// answers) or that fails is given up after a time limit: the owner-only file serves from
// then on, for the rest of the run, and the program is told once so that the settings can
// say where keys now are.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace parlova::ai {

class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;
  // Each throws std::runtime_error with a short reason when the store cannot be used.
  virtual std::optional<Secret> get(const std::string& choice) = 0;
  virtual void set(const std::string& choice, const Secret& key) = 0;
  virtual void remove(const std::string& choice) = 0;
  // "secret-service", "file", or "file-fallback" once the Secret Service was given up.
  virtual const char* kind() const = 0;
};

// Owner-only JSON file {choice: key}, replaced whole on each change (see replace_file_whole).
std::shared_ptr<ApiKeyStore> file_key_store(std::filesystem::path file);
// The Secret Service, or nothing when no session bus offers one. A key held by a locked
// keyring is reported as a failure ("the system key store is locked"), never as absent.
std::shared_ptr<ApiKeyStore> secret_service_key_store();

// How long a call may wait for the Secret Service: long enough to type a password into
// the keyring's unlock prompt.
inline constexpr std::chrono::milliseconds kKeyStoreTimeLimit{15000};

// `primary` with `file` behind it. Each call to `primary` runs on a thread of its own and is
// waited for at most `limit`; when it fails or is still running then, the call is done in
// `file` instead, every later call goes to `file` alone, kind() reads "file-fallback" and
// the fallback listener is called, once. A call left running is abandoned, not stopped
// (libsecret cannot withdraw an unlock prompt), and ends on its own. Keys that `primary`
// does not hold are looked for in `file` too (saved there during an earlier fallback); a key
// `primary` took is removed from `file`.
std::shared_ptr<ApiKeyStore> key_store_with_fallback(std::shared_ptr<ApiKeyStore> primary,
                                                     std::shared_ptr<ApiKeyStore> file,
                                                     std::chrono::milliseconds limit = kKeyStoreTimeLimit);

// Called once per store that falls back, on the thread of the call that gave up, with why
// (the store's failure, or "no answer within <limit> ms"); nothing after
// on_key_store_fallback({}).
void on_key_store_fallback(std::function<void(const std::string& why)> listener);

// The process's store, chosen on first use; tests put their own in place.
ApiKeyStore& api_key_store();
void set_api_key_store(std::shared_ptr<ApiKeyStore> store);

// The owner-only key file: <settings folder>/api-keys.json.
std::filesystem::path key_file_path();
// Removes what a save cut short left beside `key_file`: the hidden temporaries of the file
// store and the fixed "<name>.tmp" earlier versions wrote; both may hold every key. Run at
// start, before any key is saved. Never fails.
void sweep_key_file_leftovers(const std::filesystem::path& key_file = key_file_path());

// A choice id is a provider's wire name: lower-case letters, digits and "-", at most 40.
bool valid_key_choice(std::string_view choice);

}  // namespace parlova::ai
