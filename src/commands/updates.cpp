#include "commands/updates.h"

#include "commands/command.h"
#include "commands/hotkeys.h"
#include "commands/streaming_recording.h"

namespace parlova {

std::shared_ptr<UpdatesManager> new_updates_manager() { return std::make_shared<UpdatesManager>(); }

GateReadings read_gate_inputs(RecordingSessions& sessions, RecordingMirrorStore& mirror) {
  return {sessions_open(sessions), mirror_shows_capture(mirror)};
}

namespace {

Json updates_set_capture_busy(Invocation& inv) {
  bool busy = inv.arg<bool>("busy");
  auto& manager = inv.state<UpdatesManager>();
  auto readings = read_gate_inputs(inv.state<RecordingSessions>(), inv.state<RecordingMirrorStore>());
  manager.gate->set_capture_busy_flag(busy, readings.sessions_open, readings.mirror_shows_capture);
  return nullptr;
}

}  // namespace

void register_updates_commands(CommandTable& table) {
  table.add("updates_set_capture_busy", Mode::Async, updates_set_capture_busy);
}

}  // namespace parlova
