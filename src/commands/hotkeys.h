#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/guarded.h"
#include "util/json.h"

namespace parlova {

// The recording state the main window publishes for the widget.
struct RecordingMirror {
  bool is_recording = false;
  bool is_paused = false;
  double duration = 0;
  // What is being captured: "both", "microphone", "system" or "none"; absent when the
  // publisher does not say, and then the widget names no source.
  std::optional<std::string> audio;
  bool operator==(const RecordingMirror&) const = default;
};

// One coach suggestion as published for the widget.
struct CoachSuggestionMirror {
  std::string id;
  std::string text;
  double created_at = 0;
  std::string status;
  bool operator==(const CoachSuggestionMirror&) const = default;
};

Json to_json(const RecordingMirror& m);
Json to_json(const CoachSuggestionMirror& m);

template <>
struct JsonReader<RecordingMirror> {
  static RecordingMirror read(const Json& v);
};
template <>
struct JsonReader<CoachSuggestionMirror> {
  static CoachSuggestionMirror read(const Json& v);
};

struct RecordingMirrorStore {
  Guarded<std::optional<RecordingMirror>> value;
};
struct CoachMirrorStore {
  Guarded<std::vector<CoachSuggestionMirror>> value;
};

// True when the last published state says a capture is running or paused, and also when
// the store cannot be trusted.
bool mirror_shows_capture(RecordingMirrorStore& store);

}  // namespace parlova
