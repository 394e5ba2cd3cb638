#include "commands/streaming_recording.h"

#include "errors.h"

namespace parlova {

std::size_t active_session_count(RecordingSessions& s) {
  auto lock = s.sessions.read();
  if (!lock) fail("state poisoned");
  return (*lock)->size();
}

bool sessions_open(RecordingSessions& s) {
  try {
    return active_session_count(s) > 0;
  } catch (const CommandError&) {
    return true;
  }
}

std::set<std::string> open_session_ids(RecordingSessions& s) {
  std::set<std::string> ids;
  auto lock = s.sessions.read();
  if (!lock) fail("state poisoned");
  for (const auto& [id, session] : **lock) ids.insert(id);
  return ids;
}

}  // namespace parlova
