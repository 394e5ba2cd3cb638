#pragma once
// Cuts a streamed response body into lines, for the event streams and the one-object-per-line
// streams alike. Bytes are kept until their line feed arrives, so a character split between
// two pieces comes out whole.
#include <string>
#include <string_view>
#include <vector>

namespace parlova::ai {

struct SseLineBuffer {
  std::string pending;
};

// The complete lines in the buffer after `chunk`: one CR before the LF is cut, empty lines
// are dropped, invalid UTF-8 becomes U+FFFD. What follows the last LF stays.
std::vector<std::string> sse_push_chunk(SseLineBuffer& buffer, std::string_view chunk);

// The unterminated rest as one line (one trailing CR cut), or none; empties the buffer.
std::vector<std::string> sse_take_rest(SseLineBuffer& buffer);

// The payload of a "data:" line (one blank after the colon dropped), or false for any
// other line of an event stream.
bool sse_data_payload(std::string_view line, std::string_view& payload);

}  // namespace parlova::ai
