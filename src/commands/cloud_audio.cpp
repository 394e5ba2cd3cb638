// File transcription by the two remote services: the maker's cloud (WAV in chunks) and
// Deepgram with the user's own key (the file as it is). Both read only recordings.
#include "cloud/cloud_stt.h"
#include "cloud/deepgram.h"
#include "commands/command.h"

namespace parlova {
namespace {

Json transcribe_audio_cloud(Invocation& inv) {
  const auto file_path = inv.arg<std::string>("filePath");
  const auto language = inv.arg<std::string>("language");
  const auto model = inv.arg<std::string>("model");
  return transcribe_file_with_cloud(file_path, language, model);
}

Json transcribe_audio(Invocation& inv) {
  const auto file_path = inv.arg<std::string>("filePath");
  const auto api_key = inv.arg<std::string>("apiKey");
  const auto language = inv.arg<std::string>("language");
  const auto model = inv.arg<std::string>("model");
  return transcribe_with_deepgram(file_path, api_key, language, model);
}

}  // namespace

void register_cloud_audio_commands(CommandTable& table) {
  table.add("transcribe_audio_cloud", Mode::Async, transcribe_audio_cloud);
  table.add("transcribe_audio", Mode::Async, transcribe_audio);
}

}  // namespace parlova
