// The recording session commands: the page's audio stream into audio/recording_sessions,
// with the update gate and the widget's mirror that every session start and end consults.
#include <chrono>
#include <limits>

#include "audio/recording_sessions.h"
#include "commands/command.h"
#include "commands/hotkeys.h"
#include "storage/database.h"
#include "updates/updater.h"

namespace parlova {

namespace {

std::uint16_t channels_arg(Invocation& inv) {
  const auto value = inv.arg<std::uint32_t>("channels");
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    fail("invalid args `channels` for command `" + inv.call().command +
         "`: invalid value: " + describe_json(Json(value)) + ", expected u16");
  }
  return static_cast<std::uint16_t>(value);
}

// The page that makes the call, when it says (`pageId`, `loadId`).
SessionOwner calling_page(Invocation& inv) {
  return {inv.opt<std::string>("pageId").value_or(""), inv.opt<std::string>("loadId").value_or("")};
}

Json start_recording_stream(Invocation& inv) {
  const auto sample_rate = inv.arg<std::uint32_t>("sampleRate");
  const auto channels = channels_arg(inv);
  const auto owner = calling_page(inv);
  auto& sessions = inv.state<RecordingSessions>();
  auto& updates = inv.state<UpdatesManager>();
  auto& mirror = inv.state<RecordingMirrorStore>();
  return start_recording_session(sessions, *updates.gate, mirror_shows_capture(mirror), sample_rate, channels, owner);
}

Json write_audio_chunk(Invocation& inv) {
  const auto id = inv.arg<std::string>("sessionId");
  const auto chunk = inv.arg<std::vector<std::uint8_t>>("chunk");
  write_session_chunk(inv.state<RecordingSessions>(), id, chunk);
  return nullptr;
}

Json finalize_recording(Invocation& inv) {
  const auto id = inv.arg<std::string>("sessionId");
  const auto duration = inv.arg<double>("duration");
  const auto title = inv.arg<std::string>("title");
  const auto folder_id = inv.opt<std::string>("folderId");
  // Refused before the session ends: it stays open and can be finished with another title.
  check_recording_title(title);
  auto& updates = inv.state<UpdatesManager>();
  return to_json(
      finalize_session(inv.state<RecordingSessions>(), *updates.gate, inv.state<Db>(), id, duration, title, folder_id));
}

Json abort_recording(Invocation& inv) {
  const auto id = inv.arg<std::string>("sessionId");
  auto& updates = inv.state<UpdatesManager>();
  abort_session(inv.state<RecordingSessions>(), *updates.gate, id);
  return nullptr;
}

// The page calls this as it starts: a session of its own earlier load (a reload), or of a
// page that went away, can be neither finished nor discarded by anyone else. A page that is
// still open (a second tab) keeps its recording, also while its event stream reconnects.
Json finalize_open_sessions_cmd(Invocation& inv) {
  const auto caller = calling_page(inv);
  auto& updates = inv.state<UpdatesManager>();
  auto& events = inv.app().events();
  auto connected = [&events](const std::string& load) {
    return events.page_load_connected(load, std::chrono::milliseconds(1000));
  };
  Json out = Json::array();
  for (const auto& r :
       finalize_open_sessions(inv.state<RecordingSessions>(), *updates.gate, inv.state<Db>(), caller, connected)) {
    out.push_back(to_json(r));
  }
  return out;
}

}  // namespace

void register_streaming_recording_commands(CommandTable& table) {
  table.add("finalize_open_sessions", Mode::Async, finalize_open_sessions_cmd);
  table.add("start_recording_stream", Mode::Async, start_recording_stream);
  table.add("write_audio_chunk", Mode::Async, write_audio_chunk);
  table.add("finalize_recording", Mode::Async, finalize_recording);
  table.add("abort_recording", Mode::Async, abort_recording);
}

}  // namespace parlova
