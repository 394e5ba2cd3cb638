// The recordings library's commands: each reads its arguments, calls storage/library and
// the recordings table, and shapes the answer.
#include "audio/recording_sessions.h"
#include "commands/command.h"
#include "net/webhook.h"
#include "storage/library.h"
#include "storage/recordings_table.h"

namespace parlova {

namespace {

Json read_back(Db& db, const std::string& id) {
  auto r = get_recording_by_id(db, id);
  if (!r) fail("Recording not found");
  return to_json(*r);
}

Json load_recordings_cmd(Invocation& inv) {
  auto& db = inv.state<Db>();
  auto& sessions = inv.state<RecordingSessions>();
  SessionOpen open = [&sessions](const std::string& id) {
    try {
      return open_session_ids(sessions).count(id) > 0;
    } catch (const CommandError&) {
      return true;  // unknown: leave the file alone
    }
  };
  // Recovery and the order of the rows come first: a failure there is the command's error.
  auto rowids = prepare_recordings_listing(db, open);
  inv.answer_streamed([&db, rowids = std::move(rowids)](JsonSink& sink) {
    auto listing = write_recordings_listing(db, rowids, sink);
    // Before the answer ends: the page asks for these once it has the list.
    db.set_unreadable_rows(std::move(listing.unreadable));
  });
  return nullptr;
}

// The rows the latest listing left out, so the page can say that some could not be read.
Json unreadable_recordings_cmd(Invocation& inv) {
  Json out = Json::array();
  for (auto& row : inv.state<Db>().unreadable_rows()) out.push_back(std::move(row));
  return out;
}

// The recordings the latest listing found with their audio safe but no row yet (the disk
// full, say), so the page can say they are waiting to be saved.
Json waiting_recordings_cmd(Invocation& inv) {
  Json out = Json::array();
  for (const auto& w : inv.state<Db>().waiting_recordings()) out.push_back(to_json(w));
  return out;
}

Json rename_recording_cmd(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto title = inv.arg<std::string>("newTitle");
  check_recording_title(title);
  auto& db = inv.state<Db>();
  set_recording_title(db, id, title);
  return read_back(db, id);
}

Json delete_recording_cmd(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  delete_recording(inv.state<Db>(), id);
  return true;
}

Json update_transcription_cmd(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto text = inv.arg<std::string>("transcription");
  // The Transcribe action's whole-file text takes the place of the live text, utterances too.
  const bool replaces_live = inv.opt<bool>("replacesLive").value_or(false);
  auto& db = inv.state<Db>();
  if (replaces_live) {
    replace_recording_transcript(db, id, text);
  } else {
    set_recording_transcription(db, id, text);
  }
  return read_back(db, id);
}

Json update_utterances_cmd(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  auto utterances = inv.arg<std::vector<Utterance>>("utterances");
  auto& db = inv.state<Db>();
  set_recording_utterances(db, id, utterances);
  return read_back(db, id);
}

// Sends a saved recording's final text to the webhook of the settings, when the switch is on
// and an address is set; {"sent": false} otherwise. The page calls it after the save, so a
// failure never touches the recording.
Json send_recording_webhook_cmd(Invocation& inv) {
  return Json{{"sent", net::send_recording_webhook(inv.state<Db>(), inv.arg<std::string>("id"))}};
}

Json import_audio_file_cmd(Invocation& inv) {
  auto source = inv.arg<std::string>("sourcePath");
  auto original = inv.opt<std::string>("originalName");
  return to_json(import_audio_file(inv.state<Db>(), source, original));
}

Json get_waveform_peaks_cmd(Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  auto buckets = inv.arg<std::uint64_t>("buckets");
  return to_json(get_waveform_peaks(path, buckets));
}

}  // namespace

void register_recordings_commands(CommandTable& table) {
  table.add("load_recordings", Mode::Async, load_recordings_cmd);
  table.add("unreadable_recordings", Mode::Async, unreadable_recordings_cmd);
  table.add("waiting_recordings", Mode::Async, waiting_recordings_cmd);
  table.add("rename_recording", Mode::Async, rename_recording_cmd);
  table.add("delete_recording", Mode::Async, delete_recording_cmd);
  table.add("update_recording_transcription", Mode::Async, update_transcription_cmd);
  table.add("update_recording_utterances", Mode::Async, update_utterances_cmd);
  table.add("import_audio_file", Mode::Async, import_audio_file_cmd);
  table.add("send_recording_webhook", Mode::Async, send_recording_webhook_cmd);
  table.add("get_waveform_peaks", Mode::Async, get_waveform_peaks_cmd);
}

}  // namespace parlova
