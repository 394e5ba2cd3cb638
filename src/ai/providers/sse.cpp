/*
 * Gathers pieces of a stream in a buffer the caller owns and hands back finished lines.
 * sse_push_chunk is meant for the arriving pieces, sse_take_rest for the end, when a last line may
 * lack its line feed; sse_data_payload then looks at a single line.
 */
#include "ai/providers/sse.h"

#include "util/text_util.h"

namespace parlova::ai {

std::vector<std::string> sse_push_chunk(SseLineBuffer& buffer, std::string_view chunk) {
  std::vector<std::string> lines;
  buffer.pending.append(chunk);
  std::size_t start = 0;
  for (;;) {
    auto lf = buffer.pending.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line(buffer.pending.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(lossy_utf8(line));
    start = lf + 1;
  }
  // One erase per chunk, not per line: a chunk of many short lines stays linear.
  if (start > 0) buffer.pending.erase(0, start);
  return lines;
}

std::vector<std::string> sse_take_rest(SseLineBuffer& buffer) {
  std::string rest = std::move(buffer.pending);
  buffer.pending.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  if (rest.empty()) return {};
  return {lossy_utf8(rest)};
}

// `payload` is a view into `line` and dies with it; on false it is left untouched.
bool sse_data_payload(std::string_view line, std::string_view& payload) {
  // The longer prefix must be tried first, or "data: x" would yield " x".
  if (line.starts_with("data: ")) {
    payload = line.substr(6);
    return true;
  }
  if (line.starts_with("data:")) {
    payload = line.substr(5);
    return true;
  }
  return false;
}

}  // namespace parlova::ai
