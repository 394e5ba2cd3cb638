#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "guarded.h"

namespace parlova {

struct RecordingSession;

// The open recording sessions, by session id.
struct RecordingSessions {
  SharedGuarded<std::map<std::string, std::shared_ptr<RecordingSession>>> sessions;
};

// The number of open sessions; throws CommandError("state poisoned") when the lock is broken.
std::size_t active_session_count(RecordingSessions& sessions);
// True when a session is open, and also when that cannot be known.
bool sessions_open(RecordingSessions& sessions);
// The ids of the open sessions (their WAV files must not be touched by recovery).
std::set<std::string> open_session_ids(RecordingSessions& sessions);

}  // namespace parlova
