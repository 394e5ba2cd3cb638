#include "ai/providers/api_keys.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"
#include "util/json.h"

namespace parlova::ai {

namespace {

class FileKeyStore final : public ApiKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<Secret> get(const std::string& choice) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    auto it = doc.find(choice);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return Secret(it->get<std::string>());
  }
  void set(const std::string& choice, const Secret& key) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    doc[choice] = key.str();
    write(doc);
  }
  void remove(const std::string& choice) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    if (doc.erase(choice) > 0) write(doc);
  }
  const char* kind() const override { return "file"; }

 private:
  Json read() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    try {
      Json doc = parse_json(text.str());
      if (doc.is_object()) return doc;
    } catch (const std::exception&) {
      // A damaged file is not guessed at; it is replaced by the next change.
    }
    std::fprintf(stderr, "[keys] the key file is unreadable; treating it as empty\n");
    return Json::object();
  }

  void write(const Json& doc) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto tmp = file_;
    tmp += ".tmp";
    // Created owner-only from the start: the key never sits in a readable file, not even briefly.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the key file");
    ::fchmod(fd, 0600);
    std::string text = to_json_text(doc);
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write the key file");
      }
      done += static_cast<std::size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write the key file");
    }
  }

  std::filesystem::path file_;
  std::mutex mutex_;
};

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.parlova.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"choice", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public ApiKeyStore {
 public:
  std::optional<Secret> get(const std::string& choice) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(key_schema(), nullptr, &error, "choice", choice.c_str(), nullptr);
    if (error) throw std::runtime_error("secret service: " + take_error(error));
    if (!value) return std::nullopt;
    Secret key{std::string(value)};
    secret_password_free(value);
    return key;
  }
  void set(const std::string& choice, const Secret& key) override {
    GError* error = nullptr;
    std::string label = "Parlova API key (" + choice + ")";
    secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.str().c_str(), nullptr,
                               &error, "choice", choice.c_str(), nullptr);
    if (error) throw std::runtime_error("secret service: " + take_error(error));
  }
  void remove(const std::string& choice) override {
    GError* error = nullptr;
    secret_password_clear_sync(key_schema(), nullptr, &error, "choice", choice.c_str(), nullptr);
    if (error) throw std::runtime_error("secret service: " + take_error(error));
  }
  const char* kind() const override { return "secret-service"; }
};

std::mutex g_store_mutex;
std::shared_ptr<ApiKeyStore> g_store;

std::shared_ptr<ApiKeyStore> default_store() {
  if (auto s = secret_service_key_store()) return s;
  auto dir = platform::local_app_data_dir().value_or(platform::temp_dir());
  return file_key_store(dir / "Parlova" / "api-keys.json");
}

bool secret_service_on_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) g_error_free(err);
    return reply;
  };
  bool found = false;
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
    g_variant_unref(reply);
  }
  if (!found) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return found;
}

}  // namespace

std::shared_ptr<ApiKeyStore> file_key_store(std::filesystem::path file) {
  return std::make_shared<FileKeyStore>(std::move(file));
}

std::shared_ptr<ApiKeyStore> secret_service_key_store() {
  // Without a session bus, or with nobody on it who keeps secrets, libsecret would wait for
  // a service that never answers.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus || !secret_service_on_bus()) return nullptr;
  return std::make_shared<SecretServiceStore>();
}

ApiKeyStore& api_key_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = default_store();
  return *g_store;
}

void set_api_key_store(std::shared_ptr<ApiKeyStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

bool valid_key_choice(std::string_view choice) {
  if (choice.empty() || choice.size() > 40) return false;
  for (char c : choice) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace parlova::ai
