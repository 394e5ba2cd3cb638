// Commands of the folder assistant: a folder for a new recording, and organising on request.
#include <thread>

#include "ai/assistant/folder_assistant.h"
#include "ai/providers/provider.h"
#include "app.h"
#include "commands/command.h"
#include "storage/database.h"

namespace parlova {

namespace {

ai::AssistantRun assistant_run(Invocation& inv) {
  App& app = inv.app();
  ai::AssistantRun run;
  // The lambda refers to the App, so the run and its copies must not outlive it.
  run.spawn = [&app](std::function<void()> task) {
    // The task is passed without a move, so it is still whole for the detached thread when the
    // runtime refuses it.
    if (!app.runtime().spawn(task)) std::thread(std::move(task)).detach();
  };
  return run;
}

Json suggest_recording_folder_cmd(Invocation& inv) {
  auto config = inv.arg<ai::ProviderConfig>("providerCfg");
  auto recording_id = inv.arg<std::string>("recordingId");
  // The provider is built only if the callee calls the lambda, which refers to the local config
  // and so must not be kept after this command returns.
  auto suggestion = ai::suggest_recording_folder(
      inv.state<Db>(), [&config] { return ai::build_provider(config); }, recording_id, assistant_run(inv));
  // Having no suggestion is a normal outcome: it answers null and does not fail the call.
  if (!suggestion) return nullptr;
  return ai::to_json(*suggestion);
}

Json assistant_organize_cmd(Invocation& inv) {
  auto config = inv.arg<ai::ProviderConfig>("providerCfg");
  auto request = inv.arg<std::string>("request");
  return ai::to_json(
      ai::assistant_organize(inv.state<Db>(), [&config] { return ai::build_provider(config); }, request, assistant_run(inv)));
}

}  // namespace

void register_assistant_commands(CommandTable& table) {
  table.add("suggest_recording_folder", Mode::Async, suggest_recording_folder_cmd);
  table.add("assistant_organize", Mode::Async, assistant_organize_cmd);
}

}  // namespace parlova
