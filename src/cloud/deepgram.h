#pragma once
// File transcription with the user's own Deepgram key: one POST of the file, unchanged, to
// "/v1/listen" on Deepgram's API host. Errors are plain texts shown as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace parlova {

// "audio/wav", "audio/mpeg" or "audio/ogg" by the extension in any case; else "audio/webm".
std::string deepgram_content_type(const std::filesystem::path& file);

// The address of one request: the path and the query, values percent-encoded.
std::string deepgram_listen_url(const std::string& base, const std::string& language, const std::string& model);

// The transcript of a success answer: speaker-labelled utterances when any has text, else
// the first channel's first transcript untrimmed, "" without results. Throws
// std::runtime_error when the body is not the expected JSON.
std::string deepgram_transcript_text(std::string_view body);

// A recording's file (confined to the recordings folder) streamed to Deepgram; the text, or
// a CommandError text: the read failure, the transport failure, "Deepgram API error <status>:
// <body>", or the decoding failure. The request is limited to kDeepgramLimit.
std::string transcribe_with_deepgram(const std::string& file_path, const std::string& api_key, const std::string& language,
                                     const std::string& model);

}  // namespace parlova
