#pragma once
// Where the user's API keys live: the desktop's Secret Service (through libsecret) when the
// session bus offers one, otherwise a file that only the owner may read. Keys go in and are
// tested for; they never come back out to the page — the core fills them into requests.
#include <filesystem>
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
  virtual const char* kind() const = 0;
};

// Owner-only JSON file {choice: key}, replaced whole on each change.
std::shared_ptr<ApiKeyStore> file_key_store(std::filesystem::path file);
// The Secret Service, or nothing when no session bus offers one.
std::shared_ptr<ApiKeyStore> secret_service_key_store();

// The process's store, chosen on first use; tests put their own in place.
ApiKeyStore& api_key_store();
void set_api_key_store(std::shared_ptr<ApiKeyStore> store);

// A choice id is a provider's wire name: lower-case letters, digits and "-", at most 40.
bool valid_key_choice(std::string_view choice);

}  // namespace parlova::ai
