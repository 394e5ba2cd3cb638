#pragma once
// The user's Deepgram key, wherever it is kept: the key store, or (from older versions) the
// settings documents.
#include <string>

#include "util/json.h"

namespace parlova {

// The user's Deepgram key: the key store's "deepgram" entry when not blank, else appConfig's
// transcription.apiKey when not blank, else transcriptionConfig's apiKey, else "".
std::string deepgram_api_key();

// The key store's entry for the Deepgram key, like the language-model services' keys.
inline constexpr const char* kDeepgramKeyChoice = "deepgram";
// Moves a non-blank transcription.apiKey of an appConfig document into the key store and
// takes it out of the document; true when the document changed. When the store cannot take
// it, the document keeps it (and the failure is logged).
bool move_deepgram_key_to_store(Json& config);

}  // namespace parlova
