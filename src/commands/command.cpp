/*
 * Carries one page call from its arguments to its answer. CommandTable finds the spec by name,
 * run_command() wraps the call in an Invocation and runs the body, and the body reads its
 * arguments through lookup(). Argument errors leave the body as exceptions, which run_command()
 * logs and turns into a failed Answer.
 */
#include "commands/command.h"

#include <algorithm>
#include <cstdio>

#include "storage/records.h"
#include "util/page_log.h"

namespace parlova {

// Returns a pointer into the call's own arguments, valid as long as the Call, or nullptr when the
// key is absent. A byte payload fails even for an optional argument, while a payload that is JSON
// but not an object counts as having no keys.
const Json* Invocation::lookup(std::string_view key) const {
  if (!call_.args) {
    invalid(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  if (!call_.args->is_object()) return nullptr;
  // The text named this argument twice: which one was meant cannot be told.
  if (call_.repeated_keys.at_top(key)) invalid(key, "duplicate field `" + std::string(key) + "`");
  auto it = call_.args->find(key);
  if (it == call_.args->end()) return nullptr;
  return &*it;
}

// Rewords the reader's error so that it names the argument and the command.
void Invocation::refuse_repeated_fields(std::string_view key) const {
  try {
    repeats_under(key).refuse();
  } catch (const JsonReadError& e) {
    invalid(key, e.what());
  }
}

JsonRepeats Invocation::repeats_under(std::string_view key) const {
  return JsonRepeats(call_.repeated_keys).member(key);
}

void Invocation::missing(std::string_view key) const {
  invalid(key, "command " + call_.command + " missing required key " + std::string(key));
}

void Invocation::invalid(std::string_view key, const std::string& reason) const {
  fail("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason);
}

void CommandTable::add(std::string name, Mode mode, CommandBody body, Order order) {
  // The name is moved into the spec below, so the map key and the error text need this copy.
  auto key = name;
  auto [it, inserted] = specs_.emplace(key, CommandSpec{std::move(name), mode, std::move(body), order});
  if (!inserted) throw std::logic_error("command registered twice: " + key);
}

// The pointer stays valid when later commands are added, because a rehash of the map does not move
// its elements.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = specs_.find(std::string(name));
  return it == specs_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, spec] : specs_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void check_recording_title(std::string_view title) {
  if (!is_allowed_recording_title(title)) {
    fail("The title holds a control character (such as a line break), which a title may not hold. Change the "
         "title and try again.");
  }
}

namespace {

// The screens say a failure in the user's words; its own text is kept here, in the log.
void log_failure(const std::string& command, const Json& error) {
  const std::string text = error.is_string() ? error.get<std::string>() : to_json_text(error);
  std::fprintf(stderr, "[ipc][warn] %s failed: %s\n", command.c_str(), one_log_line(text, 2000).c_str());
}

}  // namespace

Answer run_command(const CommandSpec& spec, App& app, const Call& call) {
  Invocation inv(app, call);
  try {
    Json value = spec.body(inv);
    // A streamed answer wins over the returned value. The producer is moved out because the
    // Invocation ends with this function, so it must not refer to the Invocation or to locals of
    // the body.
    if (inv.streamed_answer()) return {true, nullptr, std::move(inv.streamed_answer())};
    return {true, std::move(value), {}};
  } catch (const CommandError& e) {
    log_failure(spec.name, e.value());
    return {false, e.value(), {}};
  } catch (const std::exception& e) {
    log_failure(spec.name, Json(std::string(e.what())));
    return {false, Json(std::string(e.what())), {}};
  } catch (...) {
    std::fprintf(stderr, "[ipc] command %s failed with an unknown error\n", spec.name.c_str());
    return {false, Json("internal error"), {}};
  }
}

}  // namespace parlova
