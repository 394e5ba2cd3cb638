// The settings documents' commands over storage/settings; a Deepgram key typed into the
// settings is handed to the key store on the way (cloud/deepgram_key).
#include <cstdio>

#include "cloud/deepgram_key.h"
#include "commands/command.h"
#include "storage/settings.h"
#include "util/text_util.h"

namespace fs = std::filesystem;

namespace parlova {

namespace {

// A Deepgram key still held by the settings document is moved to the key store on the way.
Json get_config(Invocation&) {
  Json config = load_app_config();
  if (move_deepgram_key_to_store(config)) {
    try {
      save_app_config(config);
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[keys] the settings still hold the moved Deepgram key: %s\n", e.what());
    }
  }
  return config;
}
// null, or once, when the old document could not be read, where it was kept: the page
// tells the user that their settings were reset.
Json saved_answer(const std::optional<fs::path>& aside) {
  if (!aside) return nullptr;
  return Json{{"movedAside", lossy_utf8(aside->string())}};
}

Json save_config(Invocation& inv) {
  Json config = inv.arg<Json>("config");
  move_deepgram_key_to_store(config);
  return saved_answer(save_app_config(config));
}
Json get_transcription_config(Invocation&) { return load_transcription_config(); }
Json save_transcription_config_cmd(Invocation& inv) {
  return saved_answer(save_transcription_config(inv.arg<Json>("config")));
}
Json get_deepgram_api_key(Invocation&) { return deepgram_api_key(); }

}  // namespace

void register_config_commands(CommandTable& table) {
  table.add("get_config", Mode::Async, get_config, Order::Arrival);
  table.add("save_config", Mode::Async, save_config, Order::Arrival);
  table.add("get_transcription_config", Mode::Async, get_transcription_config, Order::Arrival);
  table.add("save_transcription_config", Mode::Async, save_transcription_config_cmd, Order::Arrival);
  table.add("get_deepgram_api_key", Mode::Async, get_deepgram_api_key, Order::Arrival);
}

}  // namespace parlova
