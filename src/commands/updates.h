#pragma once
#include <memory>

#include "update_gate.h"

namespace parlova {

struct RecordingSessions;
struct RecordingMirrorStore;

// The update state of the process; for now it owns the gate between installs and captures.
struct UpdatesManager {
  std::shared_ptr<UpdateGate> gate = UpdateGate::create();
};

std::shared_ptr<UpdatesManager> new_updates_manager();

// The two readings every gate decision takes first.
struct GateReadings {
  bool sessions_open;
  bool mirror_shows_capture;
};
GateReadings read_gate_inputs(RecordingSessions& sessions, RecordingMirrorStore& mirror);

}  // namespace parlova
