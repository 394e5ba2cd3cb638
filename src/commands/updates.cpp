// The update commands over updates/updater: the gate readings come from the open
// recording sessions and the widget's mirror.
#include "audio/recording_sessions.h"
#include "commands/command.h"
#include "commands/hotkeys.h"
#include "updates/updater.h"

namespace parlova {

namespace {

// The two readings every gate decision takes first.
GateReadings readings_of(Invocation& inv) {
  return {sessions_open(inv.state<RecordingSessions>()), mirror_shows_capture(inv.state<RecordingMirrorStore>())};
}

Json updates_check(Invocation& inv) { return check_for_update(inv.state<UpdatesManager>()); }

Json updates_get_status(Invocation& inv) { return build_update_status(inv.state<UpdatesManager>(), readings_of(inv)); }

Json updates_install(Invocation& inv) {
  install_pending_update(inv.state<UpdatesManager>(), inv.app(), [&] { return readings_of(inv); });
  return nullptr;
}

Json updates_set_capture_busy(Invocation& inv) {
  bool busy = inv.arg<bool>("busy");
  auto& manager = inv.state<UpdatesManager>();
  auto readings = readings_of(inv);
  manager.gate->set_capture_busy_flag(busy, readings.sessions_open, readings.mirror_shows_capture);
  return nullptr;
}

}  // namespace

void register_updates_commands(CommandTable& table) {
  table.add("updates_check", Mode::Async, updates_check);
  table.add("updates_get_status", Mode::Async, updates_get_status);
  table.add("updates_install", Mode::Async, updates_install);
  table.add("updates_set_capture_busy", Mode::Async, updates_set_capture_busy);
}

}  // namespace parlova
