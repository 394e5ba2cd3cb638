#pragma once
// The local engine's HTTP API as the core speaks it: the reply shapes it decodes, the
// reader of newline-delimited JSON replies, and one helper per kind of exchange. Every call
// goes to http://127.0.0.1:<port>; nothing is kept between calls.
//
// Decoding rules shared by every reply shape: unknown keys are skipped; a listed key that
// occurs twice, a missing required key, a wrong type or an integer that is not a whole
// non-negative number makes the whole object fail (a decode failure names the shape, for
// example "struct Tag").

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace parlova::engine {

struct Tag {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
};

struct PsLine {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t size_vram = 0;
};

struct Line {
  std::string response;
  std::optional<std::string> thinking;
  std::optional<std::string> error;
  bool done = false;
};

struct PullLine {
  std::optional<std::string> status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
};

// Each throws JsonReadError naming the shape ("struct Tags: missing field `models`").
std::vector<Tag> decode_tags(std::string_view text);
std::vector<PsLine> decode_ps(std::string_view text);
// The reduced form used before stopping: only the names.
std::vector<std::string> decode_ps_names(std::string_view text);
Line decode_line(std::string_view text);
PullLine decode_pull_line(std::string_view text);

// The reader of newline-delimited JSON. A line longer than the limit is refused, so a peer
// that never sends a line feed cannot make the buffer grow without end.
class EngineLineBuffer {
 public:
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

  // Throws std::length_error when the bytes without a line feed exceed kMaxLine.
  void append(std::string_view chunk);
  // The bytes up to and including the first LF, removed from the buffer; nothing without one.
  std::optional<std::string> next_line();
  // What is left after the last LF: a last line that came without its line feed.
  std::string take_rest();

 private:
  void compact();
  std::string buffer_;
  std::size_t head_ = 0;     // start of the bytes not yet taken
  std::size_t scanned_ = 0;  // bytes before this offset hold no LF after head_
  std::size_t open_ = 0;     // start of the line still waiting for its LF
};

// What a streamed reply's handler tells the reader.
enum class LineStep { Continue, PauseChunk };

// The loopback address of the engine at `port` followed by `path`.
std::string engine_url(std::uint16_t port, std::string_view path);

// Failure of an exchange, already worded with its prefix ("pull init: ...").
struct EngineCallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A GET or a JSON request with a time limit (zero: none); the reply whatever its status.
// Throws net::HttpError when no reply arrives.
struct SimpleReply {
  long status = 0;
  std::string body;
};
SimpleReply engine_request(std::uint16_t port, const std::string& method, std::string_view path,
                           const std::optional<Json>& body, std::chrono::milliseconds limit);

// Streams a newline-delimited reply to `on_line` (the raw line, its LF removed).
// `prefix` words the failures: "<prefix>: <client text>" when sending fails,
// "<prefix> <status> <reason>: <body>" for a status outside 2xx, "chunk: <text>" when
// receiving fails or a line is too long. Blank lines are skipped. A last line without its
// line feed is handed over at the end too.
void stream_lines(std::uint16_t port, std::string_view path, const Json& body, std::chrono::milliseconds limit,
                  const std::string& prefix, const std::function<LineStep(std::string_view)>& on_line);

// "<status> <reason>" as the engine's errors show them ("404 Not Found").
std::string status_text(long status);

}  // namespace parlova::engine
