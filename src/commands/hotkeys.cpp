/*
 * Passes the recording state and the coach's suggestions between windows, and controls the widget
 * window. A broadcast command stores the latest value in a guarded store and then emits it as an
 * event; the matching get command answers from the store, for a window that was not listening at
 * the time. The JsonReader functions check what comes in, and to_json writes the same field names
 * back out. Native code can ask the store whether a capture is under way through
 * mirror_shows_capture.
 */
#include "commands/hotkeys.h"

#include "commands/command.h"

namespace parlova {

Json to_json(const RecordingMirror& m) {
  Json j = Json::object();
  j["isRecording"] = m.is_recording;
  j["isPaused"] = m.is_paused;
  j["duration"] = m.duration;
  // An absent source leaves the key out altogether instead of writing null.
  if (m.audio) j["audio"] = *m.audio;
  return j;
}

Json to_json(const CoachSuggestionMirror& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["text"] = m.text;
  j["createdAt"] = m.created_at;
  j["status"] = m.status;
  return j;
}

// Takes an object or an array of three or four values. For example, [true, false, 12.5] gives a
// running capture of duration 12.5 with audio absent, and [true, false, 12.5, "both"] also sets
// the source.
RecordingMirror JsonReader<RecordingMirror>::read(const Json& v) {
  // The sources came later: an array of the first three fields is still a whole mirror.
  RecordReader r(v, "RecordingMirror", v.is_array() && v.size() == 4 ? 4 : 3);
  RecordingMirror m;
  m.is_recording = r.required<bool>(0, "isRecording");
  m.is_paused = r.required<bool>(1, "isPaused");
  m.duration = r.required<double>(2, "duration");
  // A three-element array has no position 3 to read, so the field is left absent. Objects and
  // four-element arrays go through the optional read.
  if (!(v.is_array() && v.size() == 3)) m.audio = r.optional<std::string>(3, "audio");
  // The field is a plain string, so the allowed values are enforced only here. A new source has to
  // be added to both the test and the message. An absent one passes.
  if (m.audio && *m.audio != "both" && *m.audio != "microphone" && *m.audio != "system" && *m.audio != "none") {
    throw JsonReadError("unknown variant `" + *m.audio + "`, expected one of `both`, `microphone`, `system`, `none`");
  }
  return m;
}

// The numbers are positions in the array form and must keep this order. Unlike the audio source
// above, status is accepted as any string.
CoachSuggestionMirror JsonReader<CoachSuggestionMirror>::read(const Json& v) {
  RecordReader r(v, "CoachSuggestionMirror", 4);
  CoachSuggestionMirror m;
  m.id = r.required<std::string>(0, "id");
  m.text = r.required<std::string>(1, "text");
  m.created_at = r.required<double>(2, "createdAt");
  m.status = r.required<std::string>(3, "status");
  return m;
}

bool mirror_shows_capture(RecordingMirrorStore& store) {
  auto lock = store.value.lock();
  if (!lock) return true;
  const auto& m = **lock;
  // Before the first broadcast the optional is empty and the answer is false. A paused capture
  // counts as one.
  return m && (m->is_recording || m->is_paused);
}

namespace {

// No widget window (headless, or destroyed by a close) makes these do nothing.
Json show_widget(Invocation& inv) {
  if (auto* w = inv.app().windows().window("widget")) {
    w->show();
    // The widget is already shown at this point, so a failure to focus it is ignored and the
    // command still succeeds.
    try {
      w->set_focus();
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

Json hide_widget(Invocation& inv) {
  if (auto* w = inv.app().windows().window("widget")) w->hide();
  return nullptr;
}

Json toggle_widget(Invocation& inv) {
  auto* w = inv.app().windows().window("widget");
  if (!w) return nullptr;
  // Starts as false, so a window whose visibility cannot be read is shown rather than hidden.
  bool visible = false;
  try {
    visible = w->is_visible();
  } catch (const std::exception&) {
  }
  if (visible) return hide_widget(inv);
  return show_widget(inv);
}

Json broadcast_recording_state(Invocation& inv) {
  auto state = inv.arg<RecordingMirror>("state");
  auto& store = inv.state<RecordingMirrorStore>();
  {
    // The lock lives only in this block. Holding it during the emit below would make a listener
    // that reads the store wait on it.
    auto lock = store.value.lock();
    if (!lock) fail("mirror poisoned");
    **lock = state;
  }
  // Emitted after the store is updated, so a window that reacts by calling get_recording_state
  // finds this state or a newer one, not the previous one.
  inv.app().emit("recording:mirror", to_json(state));
  return nullptr;
}

Json get_recording_state(Invocation& inv) {
  auto lock = inv.state<RecordingMirrorStore>().value.lock();
  if (!lock) fail("mirror poisoned");
  const auto& m = **lock;
  // Null means that nothing has been published yet, which differs from a published state with both
  // flags false.
  return m ? to_json(*m) : Json(nullptr);
}

// Each broadcast replaces the whole list, so publishing an empty one clears the suggestions. As
// with the recording state, the store is updated and unlocked before the event goes out.
Json broadcast_coach_suggestions(Invocation& inv) {
  auto list = inv.arg<std::vector<CoachSuggestionMirror>>("suggestions");
  auto& store = inv.state<CoachMirrorStore>();
  {
    auto lock = store.value.lock();
    if (!lock) fail("mirror poisoned");
    **lock = list;
  }
  Json payload = Json::array();
  for (const auto& s : list) payload.push_back(to_json(s));
  inv.app().emit("coach:mirror", payload);
  return nullptr;
}

Json get_coach_suggestions(Invocation& inv) {
  auto lock = inv.state<CoachMirrorStore>().value.lock();
  if (!lock) fail("mirror poisoned");
  Json out = Json::array();
  for (const auto& s : **lock) out.push_back(to_json(s));
  return out;
}

// Which way the global shortcuts work on this desktop, for the settings to say so.
Json global_shortcuts_status(Invocation& inv) {
  auto status = inv.app().desktop().global_shortcuts();
  // The preset covers a value outside the listed cases, so the reply has a string in any event.
  const char* way = "none";
  switch (status.way) {
    case ShortcutWay::pending: way = "pending"; break;
    case ShortcutWay::x11: way = "x11"; break;
    case ShortcutWay::portal: way = "portal"; break;
    case ShortcutWay::none: way = "none"; break;
  }
  Json unavailable = Json::array();
  for (const auto& id : status.unavailable) unavailable.push_back(id);
  return Json{{"way", way}, {"unavailable", unavailable}};
}

}  // namespace

// The widget toggle is registered as toggle_widget_cmd, which is not the name of its function;
// callers depend on the string.
void register_hotkeys_commands(CommandTable& table) {
  table.add("show_widget", Mode::Async, show_widget);
  table.add("hide_widget", Mode::Async, hide_widget);
  table.add("toggle_widget_cmd", Mode::Async, toggle_widget);
  table.add("broadcast_recording_state", Mode::Async, broadcast_recording_state);
  table.add("get_recording_state", Mode::Async, get_recording_state);
  table.add("broadcast_coach_suggestions", Mode::Async, broadcast_coach_suggestions);
  table.add("get_coach_suggestions", Mode::Async, get_coach_suggestions);
  table.add("global_shortcuts_status", Mode::Sync, global_shortcuts_status);
}

}  // namespace parlova
