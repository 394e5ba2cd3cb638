#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.h"
#include "errors.h"
#include "util/json.h"
#include "util/json_sink.h"
#include "util/temp_file.h"

namespace parlova {

enum class Mode { Sync, Async };
// Async commands that must still run one at a time in arrival order (the settings
// documents: two saves sent in order land in that order, a read sees every earlier save).
// They have a lane of their own, apart from the sync commands' (which always run in
// arrival order): a settings command waiting on the key store must not hold up a cancel.
enum class Order { Any, Arrival };

// One call from a page: the command, its payload (a JSON object or raw bytes), the window
// that made it, and the request headers (names in lower case).
struct Call {
  std::string command;
  std::string window = "main";
  std::optional<Json> args;  // empty when the payload is a byte body
  // Keys the JSON text held twice in one object, which the parsed `args` no longer shows:
  // an argument named twice is refused where it is read (see parse_json_noting_repeats).
  RepeatedKeys repeated_keys;
  std::string bytes;
  std::shared_ptr<TempFile> body_file;  // a large byte body, in a private file, instead of `bytes`
  std::map<std::string, std::string> headers;
};

// What a command body sees: its arguments read by key, its managed states by type, the
// calling window and the application.
class Invocation {
 public:
  Invocation(App& app, const Call& call) : app_(app), call_(call) {}

  App& app() { return app_; }
  const Call& call() const { return call_; }
  const std::string& window_label() const { return call_.window; }

  // A required argument; a missing key, a null or a value of the wrong type fails the call.
  template <class T>
  T arg(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) missing(key);
    return read_arg<T>(key, *v);
  }

  // An optional argument: a missing key or null is absent; anything else must have the type.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_arg<T>(key, *v);
  }

  // Makes the command's result the text `produce` writes once the body has returned; the
  // body's own return value is then ignored.
  void answer_streamed(JsonProducer produce) { streamed_ = std::move(produce); }
  JsonProducer& streamed_answer() { return streamed_; }

  template <class T>
  T& state() const {
    auto s = app_.states().find<T>();
    if (!s) {
      fail("state not managed for command `" + call_.command + "`: " + typeid(T).name());
    }
    return *s;
  }

 private:
  const Json* lookup(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, const std::string& reason) const;

  // A record whose reader refuses a field met twice is refused here when its object held one.
  void refuse_repeated_fields(std::string_view key) const;
  // The repeats the text held at and under the argument `key`.
  JsonRepeats repeats_under(std::string_view key) const;

  template <class T>
  T read_arg(std::string_view key, const Json& v) const {
    if constexpr (kRefusesRepeatedFields<T>) refuse_repeated_fields(key);
    try {
      // A record holding records refuses repeats in those too, where it reads them.
      if constexpr (ReadsRepeats<T>) return JsonReader<T>::read(v, repeats_under(key));
      else return read_json<T>(v);
    } catch (const JsonReadError& e) {
      invalid(key, e.what());
    }
  }

  App& app_;
  const Call& call_;
  JsonProducer streamed_;
};

using CommandBody = std::function<Json(Invocation&)>;

struct CommandSpec {
  std::string name;
  Mode mode;
  CommandBody body;
  Order order = Order::Any;
};

// The single list of the program's own commands.
class CommandTable {
 public:
  void add(std::string name, Mode mode, CommandBody body, Order order = Order::Any);
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return specs_.size(); }

 private:
  std::unordered_map<std::string, CommandSpec> specs_;
};

// Every command of the program, by family.
CommandTable build_command_table();
void register_system_commands(CommandTable& table);
void register_hotkeys_commands(CommandTable& table);
void register_updates_commands(CommandTable& table);
void register_recordings_commands(CommandTable& table);
void register_folders_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_upload_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_streaming_recording_commands(CommandTable& table);
void register_local_stt_commands(CommandTable& table);
void register_rag_commands(CommandTable& table);
void register_rag_folder_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_ai_commands(CommandTable& table);
void register_cloud_commands(CommandTable& table);
void register_cloud_audio_commands(CommandTable& table);
void register_wiki_commands(CommandTable& table);
void register_coach_commands(CommandTable& table);
void register_assistant_commands(CommandTable& table);

// The rule for a recording's title (is_allowed_recording_title), whether a rename or a stop
// gives it: fails with a sentence when the title breaks it.
void check_recording_title(std::string_view title);

// Runs a command body and turns its outcome into the answer: true with the result, or
// false with the error value.
struct Answer {
  bool ok;
  Json value;
  JsonProducer streamed;  // a successful result written as text (value is then null)
};
Answer run_command(const CommandSpec& spec, App& app, const Call& call);

}  // namespace parlova
