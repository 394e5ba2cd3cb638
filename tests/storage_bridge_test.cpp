// The storage commands end to end through the real bridge, as the front end calls them.
#include <gtest/gtest.h>

#include "ai/providers/api_keys.h"
#include "platform/paths.h"
#include "storage/settings.h"
#include "support/storage_fixtures.h"
#include "support/test_core.h"
#include "util/uuid.h"

namespace parlova {
namespace {

using testing::pcm16;
using testing::read_bytes;
using testing::TestCore;
using testing::wav_bytes;
using testing::write_bytes;

// Tests go through core.invoke, so argument decoding, the command and the conversion of its answer
// are all exercised. Use call() where a command should succeed and refused() where it should fail;
// both name the command when the status is not the expected one.
struct StorageBridge : ::testing::Test {
  TestCore core;

  std::filesystem::path home() const { return core.home.path() / "home"; }

  Json call(const std::string& command, const Json& args = Json::object()) {
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT; after a
    // wrong status the caller still gets the body and goes on.
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << to_json_text(r.value);
    return r.value;
  }
  std::string refused(const std::string& command, const Json& args) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 400) << command << " " << to_json_text(args) << " gave " << to_json_text(r.value);
    // An error is normally a bare JSON string. Anything else is returned as JSON text, so the
    // comparison in the test fails with something readable.
    return r.value.is_string() ? r.value.get<std::string>() : to_json_text(r.value);
  }
  // Reads the row back through the full list instead of trusting an update's own answer. An
  // unknown id gives JSON null, which equals no recording.
  Json recording(const std::string& id) {
    for (const auto& r : call("load_recordings")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
};

// One long scenario in which later steps build on earlier ones: the folders made first receive the
// recordings, and the deletions at the end undo them. Moving a step changes the counts expected
// after it.
TEST_F(StorageBridge, LibraryWalkthrough) {
  auto clients = call("folder_create", {{"name", "Clients"}, {"parentId", nullptr}, {"color", "#38bdf8"},
                                        {"knowledgeProjectId", nullptr}});
  // The spaces around the name are trimmed, and the optional color and project keys can be left
  // out altogether.
  auto acme = call("folder_create", {{"name", " Acme "}, {"parentId", clients["id"]}});
  auto q1 = call("folder_create", {{"name", "Q1"}, {"parentId", acme["id"]}});
  EXPECT_EQ(acme["name"], "Acme");
  EXPECT_EQ(acme["parentId"], clients["id"]);
  // Q1 is a grandchild of Clients (Clients, Acme, Q1), so the check has to follow the whole chain
  // of parents and not just the direct one.
  EXPECT_EQ(refused("folder_move", {{"id", clients["id"]}, {"parentId", q1["id"]}}),
            "cannot move a folder into itself or its descendants");
  EXPECT_EQ(call("folder_list").size(), 3u);

  auto wav = home() / "incoming" / "Standup.wav";
  std::vector<std::int16_t> samples(48000, 0);
  // 48000 samples at 48000 Hz last 1.0 second. The single peak, 16384 of 32768, is 0.5; with 480
  // buckets of 100 samples, index 50 falls in bucket 0, which is where the waveform check below
  // looks for it.
  samples[50] = 16384;
  write_bytes(wav, wav_bytes({}, pcm16(samples)));
  auto mp3 = home() / "incoming" / "tmp-1.MP3";
  // These bytes contain no MP3 frame, so the length can only come from the size: 32000 bytes give
  // 2.0 seconds, that is 16000 bytes a second or 128 kbit/s.
  write_bytes(mp3, std::string(32000, 'm'));
  Json w = call("import_audio_file", {{"sourcePath", wav.string()}});
  // `originalName` takes precedence over the name on disk, and the title is that name without its
  // extension.
  Json m = call("import_audio_file", {{"sourcePath", mp3.string()}, {"originalName", "Client call.mp3"}});
  EXPECT_EQ(w["title"], "Standup");
  EXPECT_EQ(w["duration"], 1.0);
  EXPECT_EQ(w["previewPeaks"].size(), 96u);
  EXPECT_EQ(m["title"], "Client call");
  EXPECT_EQ(m["duration"], 2.0);
  EXPECT_FALSE(m.contains("previewPeaks"));
  auto listed = call("load_recordings");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], m);  // newest first
  EXPECT_EQ(listed[1], w);

  const std::string id = w["id"];
  // The unknown id is passed over, not refused: three ids go in and 2 are counted as moved.
  EXPECT_EQ(call("recordings_move", {{"ids", {id, m["id"], "ghost"}}, {"folderId", acme["id"]}}), 2);
  EXPECT_EQ(call("rename_recording", {{"id", id}, {"newTitle", "Standup notes"}})["title"], "Standup notes");
  // An empty transcript is a value of its own and must come back as "", not as null.
  auto with_text = call("update_recording_transcription", {{"id", id}, {"transcription", ""}});
  EXPECT_EQ(with_text["transcription"], "");
  // The first start is the integer 0 and comes back as 0.0, while the second entry has no speaker
  // and must not gain one. Comparing text, not values, is what makes these differences and the key
  // order visible.
  Json utterances = parse_json(R"([{"speaker":0,"start":0,"end":1.25,"text":"hola"},{"start":1.25,"end":2.1,"text":"adiós"}])");
  auto with_utterances = call("update_recording_utterances", {{"id", id}, {"utterances", utterances}});
  EXPECT_EQ(to_json_text(with_utterances["utterances"]),
            R"([{"speaker":0,"start":0.0,"end":1.25,"text":"hola"},{"start":1.25,"end":2.1,"text":"adiós"}])");
  EXPECT_EQ(with_utterances["folderId"], acme["id"]);
  EXPECT_EQ(recording(id), with_utterances);
  // A whole-file transcript replaces the live text, utterances included; without the flag
  // the utterances stay.
  EXPECT_EQ(call("update_recording_transcription", {{"id", id}, {"transcription", "hola y adiós"}})["utterances"].size(), 2u);
  auto replaced = call("update_recording_transcription", {{"id", id}, {"transcription", "hola, y adiós"}, {"replacesLive", true}});
  EXPECT_EQ(replaced["transcription"], "hola, y adiós");
  // Either form of having no utterances is accepted here, a missing key or a null.
  EXPECT_FALSE(replaced.contains("utterances") && !replaced["utterances"].is_null()) << replaced.dump();
  EXPECT_EQ(recording(id), replaced);

  auto peaks = call("get_waveform_peaks", {{"filePath", w["filePath"]}, {"buckets", 480}});
  EXPECT_EQ(peaks["mins"].size(), 480u);
  EXPECT_EQ(peaks["maxs"][0], 0.5);
  EXPECT_EQ(peaks["sample_rate"], 48000);

  // Deleting a folder hands its children and recordings to its parent.
  EXPECT_EQ(call("folder_delete", {{"id", acme["id"]}}), nullptr);
  EXPECT_EQ(recording(id)["folderId"], clients["id"]);
  for (const auto& f : call("folder_list")) {
    if (f["id"] == q1["id"]) {
      EXPECT_EQ(f["parentId"], clients["id"]);
    }
  }

  EXPECT_EQ(call("delete_recording", {{"id", id}}), true);
  // Deleting a recording removes its audio file along with the row.
  EXPECT_FALSE(std::filesystem::exists(w["filePath"].get<std::string>()));
  EXPECT_EQ(call("load_recordings").size(), 1u);
  EXPECT_EQ(call("delete_recording", {{"id", m["id"]}}), true);
  EXPECT_EQ(call("load_recordings"), Json::array());
}

// A file in the recordings folder without a row is picked up when the list is loaded, and its name
// without the extension becomes the id.
TEST_F(StorageBridge, DroppedWavComesBackAsARecoveredRecording) {
  const std::string id = new_uuid_v4();
  auto dir = home() / "Parlova" / "Recordings";
  // Both sizes in the header are 0, so the length has to come from the bytes present: 9600 bytes
  // at 96000 a second are 0.1 seconds.
  write_bytes(dir / (id + ".wav"), wav_bytes({.riff_size = 0, .data_size = 0}, std::string(9600, '\0')));
  auto list = call("load_recordings");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["duration"], 0.1);
  // rfind with position 0 is a prefix test; the rest of the title is left open.
  EXPECT_EQ(list[0]["title"].get<std::string>().rfind("Recuperada ", 0), 0u);
}

TEST_F(StorageBridge, BadInputGetsAClearErrorAndChangesNothing) {
  auto wav = home() / "in.wav";
  write_bytes(wav, wav_bytes({}, pcm16({1, 2, 3})));
  Json rec = call("import_audio_file", {{"sourcePath", wav.string()}});
  auto folder = call("folder_create", {{"name", "A"}});
  auto child = call("folder_create", {{"name", "B"}, {"parentId", folder["id"]}});
  // Taken after the setup and compared again after the refusals, so a refused command that still
  // changed a row would show.
  const Json before_recordings = call("load_recordings");
  const Json before_folders = call("folder_list");

  // The texts are compared in full. Those starting with "invalid args" come from decoding the
  // arguments and name the key and the command; the others come from the command itself, after its
  // arguments were accepted.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"rename_recording", {{"id", 5}, {"newTitle", "x"}},
       "invalid args `id` for command `rename_recording`: invalid type: integer `5`, expected a string"},
      {"rename_recording", {{"id", rec["id"]}},
       "invalid args `newTitle` for command `rename_recording`: command rename_recording missing required key newTitle"},
      {"update_recording_utterances", {{"id", rec["id"]}, {"utterances", {{{"start", "0"}, {"end", 1}, {"text", ""}}}}},
       "invalid args `utterances` for command `update_recording_utterances`: invalid type: string \"0\", expected f64"},
      {"update_recording_transcription", {{"id", "ghost"}, {"transcription", "x"}}, "Recording not found"},
      {"rename_recording", {{"id", "../x"}, {"newTitle", "x"}}, "Recording not found"},
      {"get_waveform_peaks", {{"filePath", "/etc/hostname"}, {"buckets", 100}},
       "file is outside the recordings folder: /etc/hostname"},
      {"get_waveform_peaks", {{"filePath", rec["filePath"]}, {"buckets", -1}},
       "invalid args `buckets` for command `get_waveform_peaks`: invalid value: integer `-1`, expected u64"},
      {"import_audio_file", {{"sourcePath", "/nowhere/x.wav"}}, "file not found: /nowhere/x.wav"},
      {"folder_create", {{"name", "   "}}, "folder name cannot be empty"},
      {"folder_create", {{"name", 7}}, "invalid args `name` for command `folder_create`: invalid type: integer `7`, expected a string"},
      {"folder_create", {{"name", "x"}, {"parentId", "ghost"}}, "folder not found: ghost"},
      {"folder_move", {{"id", folder["id"]}, {"parentId", child["id"]}},
       "cannot move a folder into itself or its descendants"},
      {"folder_rename", {{"id", "ghost"}, {"name", "x"}}, "folder not found: ghost"},
      {"folder_delete", {{"id", "ghost"}}, "folder not found: ghost"},
      {"recordings_move", {{"ids", "x"}, {"folderId", nullptr}},
       "invalid args `ids` for command `recordings_move`: invalid type: string \"x\", expected a sequence"},
      {"recordings_move", {{"ids", {rec["id"]}}, {"folderId", "ghost"}}, "folder not found: ghost"},
      {"save_config", Json::object(),
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command;
  // An id that is no plain file name names no file: nothing outside the folder is touched.
  for (const char* id : {"../Parlova/parlova", "../../.config/Parlova/appConfig", "a\\b"}) {
    // Deleting answers true even when the id matches nothing, so the answer proves little; the
    // database file and the two snapshots below show that nothing was lost.
    EXPECT_EQ(call("delete_recording", {{"id", id}}), true) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(home() / "Parlova" / "parlova.db"));
  EXPECT_EQ(call("load_recordings"), before_recordings);
  EXPECT_EQ(call("folder_list"), before_folders);

  // Names are cut at 80 code points rather than refused.
  std::string long_name;
  // "ñ" takes two bytes in UTF-8, so 81 of them are 162 bytes and the 80 that are kept are 160. A
  // cut counted in bytes would leave 40 letters.
  for (int i = 0; i < 81; ++i) long_name += "ñ";
  auto cut = call("folder_create", {{"name", long_name}});
  EXPECT_EQ(cut["name"], long_name.substr(0, 160));
}

TEST_F(StorageBridge, SettingsRoundTrip) {
  // Keys go to a file inside the temporary home for this test, so it does not depend on a key
  // store of the machine.
  ai::set_api_key_store(ai::file_key_store(home() / "keys.json"));
  auto defaults = call("get_config");
  EXPECT_EQ(defaults["recording"]["saveRecording"], true);
  Json doc = {{"transcription", {{"apiKey", " dg-key "}, {"language", "es"}}}, {"appearance", {{"locale", "es"}}}};
  EXPECT_EQ(call("save_config", {{"config", doc}}), nullptr);
  auto back = call("get_config");
  EXPECT_EQ(back["appearance"]["locale"], "es");
  // `transcription` was sent first, yet `appearance` leads the answer: the sender's key order is
  // not kept.
  EXPECT_EQ(back.begin().key(), "appearance");
  // The Deepgram key went to the key store like the other keys; the settings keep the rest.
  EXPECT_EQ(back["transcription"], Json({{"language", "es"}}));
  // The key comes back with its spaces; unlike folder names it is not trimmed.
  EXPECT_EQ(call("get_deepgram_api_key"), " dg-key ");
  EXPECT_EQ(call("api_key_has", {{"choice", "deepgram"}}), true);
  // A document written before the move gives its key up when it is first read.
  save_app_config(Json{{"transcription", {{"apiKey", "older-key"}}}});
  // The read itself moves the key. The next line loads the stored document directly, to show that
  // the key has left it and was not merely hidden from the answer; the older key then replaces the
  // one saved above.
  EXPECT_EQ(call("get_config")["transcription"], Json::object());
  EXPECT_EQ(load_app_config()["transcription"], Json::object());
  EXPECT_EQ(call("get_deepgram_api_key"), "older-key");
  // The store is set by a free function and not through `core`, so it has to be taken back before
  // the temporary home goes away.
  ai::set_api_key_store(nullptr);
  EXPECT_EQ(call("get_transcription_config")["selectedModel"], "nova-3");
  // Unlike get_config, this pair keeps `apiKey` in the document. The saved document is also
  // returned as it is: the default `selectedModel` seen just before is not merged into it.
  EXPECT_EQ(call("save_transcription_config", {{"config", {{"apiKey", "t"}}}}), nullptr);
  EXPECT_EQ(call("get_transcription_config"), Json({{"apiKey", "t"}}));
}

// A WAV picked on disk whose header gives no way to read its samples is refused with the
// upload's sentence: no row, no copy (finished or partial) in the folder, the picked file
// left as it was. The same samples under a usable header import.
TEST_F(StorageBridge, AWavWhoseHeaderCannotBeUsedIsNotImported) {
  const std::string refusal =
      "The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.";
  const std::string samples = pcm16(std::vector<std::int16_t>(800, 1000));
  std::string no_data = wav_bytes({}, "");
  // A chunk header is eight bytes, a four-byte id and a four-byte size, and with no samples the
  // data chunk consists of nothing else.
  no_data.resize(no_data.size() - 8);  // the fmt chunk and nothing after it
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no channels", wav_bytes({.channels = 0}, samples)},
      {"no bits", wav_bytes({.bits = 0}, samples)},
      {"65,535 channels", wav_bytes({.channels = 65535}, samples)},
      {"a sample rate of 0", wav_bytes({.rate = 0}, samples)},
      {"no data chunk", no_data},
      {"an empty file", ""},
      {"no header at all", "ID3 not a wave"},
  };
  const auto recordings = *platform::recordings_dir();
  for (const auto& c : cases) {
    // Both spellings must meet the same refusal, so the check of the header cannot depend on the
    // case of the extension.
    for (const char* name : {"call.wav", "CALL.WAV"}) {
      const auto picked = home() / "incoming" / name;
      write_bytes(picked, c.bytes);
      EXPECT_EQ(refused("import_audio_file", {{"sourcePath", picked.string()}}), refusal) << c.what << " " << name;
      EXPECT_EQ(read_bytes(picked), c.bytes) << c.what;
      // The folder may not exist yet, as nothing has been imported. is_empty counts hidden files
      // too, so a partial copy under a dotted name would be noticed.
      EXPECT_TRUE(!std::filesystem::exists(recordings) || std::filesystem::is_empty(recordings)) << c.what;
    }
  }
  EXPECT_EQ(call("load_recordings"), Json::array());
  const auto good = home() / "incoming" / "call.wav";
  // The 800 values are 1600 bytes; two channels of 16 bits use 4 bytes a frame, so 400 frames at
  // 8000 Hz give 0.05 seconds.
  write_bytes(good, wav_bytes({.channels = 2, .rate = 8000}, samples));
  EXPECT_EQ(call("import_audio_file", {{"sourcePath", good.string()}})["duration"], 0.05);
  EXPECT_EQ(call("load_recordings").size(), 1u);
}

}  // namespace
}  // namespace parlova
