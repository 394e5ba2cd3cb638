#include "commands/command.h"

namespace parlova {

// The one place where every command family is put into the table.
CommandTable build_command_table() {
  CommandTable table;
  // application shell
  register_system_commands(table);
  register_hotkeys_commands(table);
  register_updates_commands(table);
  // storage, settings and recordings library
  register_recordings_commands(table);
  register_folders_commands(table);
  register_config_commands(table);
  register_upload_commands(table);
  // audio capture and recording sessions
  register_audio_commands(table);
  register_streaming_recording_commands(table);
  // local language-model engine
  register_engine_commands(table);
  // transcription
  register_local_stt_commands(table);
  register_cloud_commands(table);
  register_cloud_audio_commands(table);
  // language-model providers and writing features
  register_ai_commands(table);
  // knowledge base
  register_rag_commands(table);
  register_rag_folder_commands(table);
  // wiki navigator
  register_wiki_commands(table);
  // meeting coach
  register_coach_commands(table);
  // folder assistant
  register_assistant_commands(table);
  return table;
}

}  // namespace parlova
