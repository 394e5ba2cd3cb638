/*
 * Keeps one API key per choice id, either in the desktop's Secret Service or in a JSON file. The
 * first call for the process's store probes the session bus; when a secret service is running or
 * can be started there, that store is wrapped together with the file store, otherwise the file
 * store works alone. The wrapper runs each request to the service on a thread of its own, and the
 * first failure or timeout moves all later requests to the file. Three mutexes guard separate
 * things: the file store's reads and rewrites, the listener, and the global store pointer.
 */
#include "ai/providers/api_keys.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "util/json.h"
#include "util/temp_file.h"

namespace parlova::ai {

namespace {

// Holds no keys between calls: each operation reads the whole file again under the mutex, so what
// it returns is what the file holds at that moment.
class FileKeyStore final : public ApiKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

  // An entry whose value is not a string counts as absent, just like a missing one.
  std::optional<Secret> get(const std::string& choice) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    auto it = doc.find(choice);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return Secret(it->get<std::string>());
  }
  // The read, the change and the write share one lock; otherwise two threads setting different
  // choices could both start from the same document, and the later write would drop the other's
  // key.
  void set(const std::string& choice, const Secret& key) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    doc[choice] = key.str();
    write(doc);
  }
  void remove(const std::string& choice) override {
    std::lock_guard lock(mutex_);
    Json doc = read();
    // Removing an unknown choice writes nothing, so it neither creates the file nor replaces a
    // damaged one.
    if (doc.erase(choice) > 0) write(doc);
  }
  const char* kind() const override { return "file"; }

 private:
  Json read() {
    std::ifstream in(file_, std::ios::binary);
    // A file that cannot be opened, as before the first key is saved, gives an empty object
    // without a message.
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    try {
      Json doc = parse_json(text.str());
      if (doc.is_object()) return doc;
    } catch (const std::exception&) {
      // A damaged file is not guessed at; it is replaced by the next change.
    }
    // Reached by text that does not parse and also by valid JSON of another shape, such as `[]`.
    std::fprintf(stderr, "[keys] the key file is unreadable; treating it as empty\n");
    return Json::object();
  }

  void write(const Json& doc) {
    // The folder is made for the owner alone, like the settings folder it normally is.
    std::error_code ec;
    // Only the folders above the last one are made here, with default permissions; mkdir then
    // makes the last one with 0700. For <dir>/Parlova/api-keys.json this line makes <dir> and
    // mkdir makes Parlova. Both results are ignored because the folders normally exist already; if
    // one is really missing, the write below fails and reports it.
    std::filesystem::create_directories(file_.parent_path().parent_path(), ec);
    ::mkdir(file_.parent_path().c_str(), 0700);
    std::string text = to_json_text(doc);
    try {
      replace_file_whole(file_, text);
    } catch (const std::system_error& e) {
      // The text holds every key in the clear, so it is wiped before the throw as well as after a
      // successful write.
      sodium_memzero(text.data(), text.size());
      throw std::runtime_error("cannot write the key file: " + e.code().message());
    }
    sodium_memzero(text.data(), text.size());
  }

  std::filesystem::path file_;
  std::mutex mutex_;
};

// Storing and searching must use this same schema: with SECRET_SCHEMA_NONE libsecret matches on
// the schema name too, so changing the name or the "choice" attribute would leave keys already
// stored unfound. The null entry ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.parlova.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"choice", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of `error`: the message is copied first, then the error is freed, so the caller
// must not touch it afterwards. Null gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

[[noreturn]] void throw_secret_error(GError* error) { throw std::runtime_error("secret service: " + take_error(error)); }

// The items of this choice, unlocked when the keyring lets us (it may prompt the user).
struct FoundItems {
  // The list and a reference to each item belong to this struct. An empty result is a null list,
  // which the destructor accepts and any_locked reports as not locked.
  GList* items = nullptr;
  ~FoundItems() { g_list_free_full(items, g_object_unref); }
  bool any_locked() const {
    for (GList* l = items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    }
    return false;
  }
};

// Fills a struct owned by the caller instead of returning the list, so the items are released even
// when this throws. An empty list on return means that no key is stored for the choice.
void search_items(FoundItems& found, const std::string& choice, SecretSearchFlags flags) {
  GHashTable* attributes = secret_attributes_build(key_schema(), "choice", choice.c_str(), nullptr);
  GError* error = nullptr;
  found.items = secret_service_search_sync(nullptr, key_schema(), attributes,
                                           static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr,
                                           &error);
  g_hash_table_unref(attributes);
  if (error) throw_secret_error(error);
  // An unlock the user dismissed (or that no prompt could ask for) leaves the items locked:
  // the key is there but out of reach, which is not the same as no key.
  if (found.any_locked()) throw std::runtime_error("the system key store is locked");
}

class SecretServiceStore final : public ApiKeyStore {
 public:
  explicit SecretServiceStore(GDBusConnection* bus) : bus_(bus) {}
  ~SecretServiceStore() override { g_object_unref(bus_); }

  std::optional<Secret> get(const std::string& choice) override {
    FoundItems found;
    // Without SECRET_SEARCH_ALL the service returns at most one match, so looking at the first
    // item is enough. LOAD_SECRETS fetches the value along with it; otherwise the item would come
    // back without its secret.
    search_items(found, choice, SECRET_SEARCH_LOAD_SECRETS);
    if (!found.items) return std::nullopt;
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(found.items->data));
    if (!value) throw std::runtime_error("secret service: the key could not be read");
    // The text belongs to `value` and is null when the secret's content type is not plain text. It
    // has to be copied into `key` before the unref below.
    const gchar* text = secret_value_get_text(value);
    std::optional<Secret> key;
    if (text) key.emplace(std::string(text));
    secret_value_unref(value);
    if (!key) throw std::runtime_error("secret service: the stored key is not text");
    return key;
  }
  void set(const std::string& choice, const Secret& key) override {
    GError* error = nullptr;
    std::string label = "Parlova API key (" + choice + ")";
    // libsecret updates an item with the same attributes in that collection, so setting a choice
    // again replaces its key. The label is only what keyring programs display; lookups go by the
    // attribute.
    secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.str().c_str(), nullptr,
                               &error, "choice", choice.c_str(), nullptr);
    if (error) throw_secret_error(error);
  }
  void remove(const std::string& choice) override {
    FoundItems found;
    // Asks for all matches, because several items may carry the same choice and one left behind
    // would be found by the next get. A failed deletion stops the loop, with the earlier items
    // already gone.
    search_items(found, choice, SECRET_SEARCH_ALL);
    for (GList* l = found.items; l; l = l->next) {
      GError* error = nullptr;
      secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error);
      if (error) throw_secret_error(error);
    }
  }
  const char* kind() const override { return "secret-service"; }

 private:
  GDBusConnection* bus_;  // the shared session bus, held so that it keeps the setting below
};

std::mutex g_listener_mutex;
std::function<void(const std::string&)> g_fallback_listener;

// The listener is copied under the lock and called outside it, so it may itself call
// on_key_store_fallback without deadlocking.
void tell_fallback(const std::string& why) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(g_listener_mutex);
    listener = g_fallback_listener;
  }
  if (listener) listener(why);
}

// Moves one way only: once `fell_back_` is set nothing clears it, and the primary is not asked
// again by this object.
class FallbackKeyStore final : public ApiKeyStore {
 public:
  FallbackKeyStore(std::shared_ptr<ApiKeyStore> primary, std::shared_ptr<ApiKeyStore> file,
                   std::chrono::milliseconds limit)
      : primary_(std::move(primary)), file_(std::move(file)), limit_(limit) {}

  std::optional<Secret> get(const std::string& choice) override {
    std::optional<Secret> found;
    // The file is consulted in two cases: the primary could not serve, or it answered that it has
    // no such key.
    if (ask_primary([choice](ApiKeyStore& store) { return store.get(choice); }, &found) && found) return found;
    return file_->get(choice);
  }
  void set(const std::string& choice, const Secret& key) override {
    // The call's thread may still run after this method has returned, when the caller's `key` may
    // be gone, so it works on a copy that it shares ownership of.
    auto copy = std::make_shared<Secret>(std::string(key.str()));
    auto call = [copy, choice](ApiKeyStore& store) -> std::optional<Secret> {
      store.set(choice, *copy);
      return std::nullopt;
    };
    if (!ask_primary(call)) {
      file_->set(choice, key);
      return;
    }
    // A copy kept in the file during an earlier fallback would outlive the key it replaced.
    try {
      // The primary already holds the new key at this point, so a failure to clear the file is
      // logged and not thrown.
      file_->remove(choice);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[keys] an older copy of the key stays in the key file: %s\n", e.what());
    }
  }
  void remove(const std::string& choice) override {
    // The result is not looked at, since the file has to be cleared either way: get would
    // otherwise still find a copy there.
    ask_primary([choice](ApiKeyStore& store) -> std::optional<Secret> {
      store.remove(choice);
      return std::nullopt;
    });
    file_->remove(choice);
  }
  const char* kind() const override { return fell_back_ ? "file-fallback" : primary_->kind(); }

 private:
  using Call = std::function<std::optional<Secret>(ApiKeyStore&)>;

  // Runs `call` on the primary store within the time limit and hands its key to `key`.
  // False when the file must serve instead: the store was given up before, or is now.
  bool ask_primary(Call call, std::optional<Secret>* key = nullptr) {
    // Calls made after the fallback return at once, without a thread or a wait.
    if (fell_back_) return false;
    // Shared with the call's thread, which may outlive this frame when it is abandoned.
    struct Exchange {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> error;
      std::optional<Secret> key;
    };
    auto exchange = std::make_shared<Exchange>();
    try {
      // The thread is detached because joining it would wait without limit for a service that
      // hangs. It captures shared ownership of the store and the exchange, and nothing from this
      // frame by reference.
      std::thread([primary = primary_, exchange, call = std::move(call)] {
        std::optional<Secret> result;
        std::optional<std::string> error;
        // An exception leaving a thread's function ends the process, so every failure is turned
        // into text for the waiting caller.
        try {
          result = call(*primary);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "unknown failure";
        }
        std::lock_guard lock(exchange->mutex);
        exchange->key = std::move(result);
        exchange->error = std::move(error);
        exchange->done = true;
        exchange->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      give_up(std::string("no thread for the call: ") + e.what());
      return false;
    }
    std::unique_lock lock(exchange->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // With the default limit of 15000 the reason below reads "no answer within 15000 ms".
    if (!exchange->cv.wait_for(lock, limit_, [&] { return exchange->done; })) {
      lock.unlock();
      give_up("no answer within " + std::to_string(limit_.count()) + " ms");
      return false;
    }
    if (exchange->error) {
      // The reason is copied so that the lock can be released before give_up, which runs the
      // listener's code.
      std::string why = *exchange->error;
      lock.unlock();
      give_up(why);
      return false;
    }
    if (key) *key = std::move(exchange->key);
    return true;
  }

  void give_up(const std::string& why) {
    // Several calls may time out together; exchange lets only the first one through, so the
    // message and the listener come once per store.
    if (fell_back_.exchange(true)) return;
    std::fprintf(stderr, "[keys] the system key store is not used for the rest of this run (%s); keys are kept in "
                         "the owner-only key file\n", why.c_str());
    tell_fallback(why);
  }

  std::shared_ptr<ApiKeyStore> primary_;
  std::shared_ptr<ApiKeyStore> file_;
  std::chrono::milliseconds limit_;
  std::atomic<bool> fell_back_{false};
};

// Held while the default store is built, so threads asking for it at the same time get the same
// one and the bus is probed once.
std::mutex g_store_mutex;
std::shared_ptr<ApiKeyStore> g_store;

// The file store is built in both cases: behind the secret service, or alone when there is none.
std::shared_ptr<ApiKeyStore> default_store() {
  auto file = file_key_store(key_file_path());
  if (auto s = secret_service_key_store()) return key_store_with_fallback(std::move(s), std::move(file));
  return file;
}

// The shared session bus when somebody on it keeps secrets, else null.
GDBusConnection* secret_service_bus() {
  // The reference returned passes to the caller; on the null paths it is released here or was
  // never obtained.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // Puts a question to the bus itself, waiting at most 2000 ms. A failure gives null, which the
  // callers below read as "not found".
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
    // The "b" format writes a gboolean, which is wider than a C++ bool, hence the separate
    // variable.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
    g_variant_unref(reply);
  }
  // Nobody owns the name now, but the bus may be able to start a service for it on first use; that
  // counts as found too.
  if (!found) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      // The "&s" format borrows each name from the reply, so the names are not freed and the reply
      // is released only after the loop.
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  if (!found) {
    g_object_unref(bus);
    return nullptr;
  }
  // GLib ends a process whose shared session bus closes; the keyring's bus going away must
  // only end the key store's use, never the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace

std::shared_ptr<ApiKeyStore> file_key_store(std::filesystem::path file) {
  return std::make_shared<FileKeyStore>(std::move(file));
}

std::shared_ptr<ApiKeyStore> secret_service_key_store() {
  // Without a session bus, or with nobody on it who keeps secrets, libsecret would wait for
  // a service that never answers.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GDBusConnection* bus = secret_service_bus();
  if (!bus) return nullptr;
  // The store takes over the bus reference and drops it in its destructor.
  return std::make_shared<SecretServiceStore>(bus);
}

std::shared_ptr<ApiKeyStore> key_store_with_fallback(std::shared_ptr<ApiKeyStore> primary,
                                                     std::shared_ptr<ApiKeyStore> file,
                                                     std::chrono::milliseconds limit) {
  return std::make_shared<FallbackKeyStore>(std::move(primary), std::move(file), limit);
}

void on_key_store_fallback(std::function<void(const std::string& why)> listener) {
  std::lock_guard lock(g_listener_mutex);
  g_fallback_listener = std::move(listener);
}

// The reference returned is not protected by the lock: it stays valid only until set_api_key_store
// replaces the store.
ApiKeyStore& api_key_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = default_store();
  return *g_store;
}

// Passing null makes the next api_key_store() call choose the default store again.
void set_api_key_store(std::shared_ptr<ApiKeyStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

// Falls back to the temporary folder when the platform reports no local data folder.
std::filesystem::path key_file_path() {
  auto dir = platform::local_app_data_dir().value_or(platform::temp_dir());
  return dir / "Parlova" / "api-keys.json";
}

// Uses the error-code forms of the filesystem calls: a missing folder ends the loop before it
// starts, and a file that cannot be removed is passed over. For api-keys.json the old fixed name
// is api-keys.json.tmp. lstat examines the entry itself, so a symbolic link fails the regular-file
// test.
void sweep_key_file_leftovers(const std::filesystem::path& key_file) {
  namespace fs = std::filesystem;
  const std::string name = key_file.filename().string();
  const std::string old_fixed = name + ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(key_file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry != old_fixed && !is_replace_temporary(entry, name)) continue;
    struct stat st {};
    // Only a file of ours: never a link, never somebody else's.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// The size is counted in bytes: 40 pass, 41 do not. "my-key2" is accepted, while "My-Key" fails on
// its capitals and "my_key" on the underscore. The explicit ranges keep the result independent of
// the locale.
bool valid_key_choice(std::string_view choice) {
  if (choice.empty() || choice.size() > 40) return false;
  for (char c : choice) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace parlova::ai
