/*
 * Talks to the engine's HTTP server on the loopback address and turns its JSON replies into typed
 * records. Decoding takes one path: parse_checked reads the text and notes repeated keys, Obj
 * checks the fields, and the decode functions build their records from it, throwing JsonReadError
 * for a wrong shape. engine_request returns a whole reply whatever its status, while stream_lines
 * cuts a 2xx reply into lines with EngineLineBuffer and hands them to a callback as they arrive.
 * stream_lines reports HTTP failures as EngineCallError; engine_request lets them through
 * unchanged.
 */
#include "ai/engine/wire.h"

#include <set>

#include "net/http_client.h"
#include "util/text_util.h"

namespace parlova::engine {
namespace {

// A parsed object with the names of keys that occurred twice in some object of the text;
// the parser itself would silently keep the last one.
struct Parsed {
  Json value;
  // One set serves the whole text: a name doubled in one object is refused wherever a decoder asks
  // for it, even in an object that has it once. Doubled keys that no decoder asks for do no harm.
  std::set<std::string> repeated;
};

Parsed parse_checked(std::string_view text, const char* shape) {
  if (!is_valid_utf8(text)) throw JsonReadError(std::string("invalid UTF-8, expected ") + shape);
  Parsed out;
  try {
    out.value = parse_json_noting_repeats(text, out.repeated);
  } catch (const JsonReadError& e) {
    throw JsonReadError(std::string(e.what()) + ", expected " + shape);
  }
  return out;
}

// A checked view of one JSON object. It holds references, so the Parsed behind it must outlive it;
// the shape serves only the error messages.
class Obj {
 public:
  Obj(const Json& v, const std::set<std::string>& repeated, const char* shape)
      : v_(v), repeated_(repeated), shape_(shape) {
    if (!v.is_object()) throw JsonReadError(std::string("invalid type: ") + describe_json(v) + ", expected " + shape);
  }

  const Json* find(const char* key) const {
    if (repeated_.count(key)) throw JsonReadError(std::string("duplicate field `") + key + "` in " + shape_);
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const Json& required(const char* key) const {
    const Json* f = find(key);
    if (!f) throw JsonReadError(std::string("missing field `") + key + "` in " + shape_);
    return *f;
  }
  std::string str(const Json& f, const char* key) const {
    if (!f.is_string()) fail_type(f, key, "a string");
    return f.get<std::string>();
  }
  std::uint64_t uint(const Json& f, const char* key) const {
    // A negative number, a fraction or a string is refused, not converted.
    if (!f.is_number_unsigned()) fail_type(f, key, "u64");
    return f.get<std::uint64_t>();
  }
  // Absent and null mean the same here, but a value of another type still throws.
  std::optional<std::string> opt_str(const char* key) const {
    const Json* f = find(key);
    if (!f || f->is_null()) return std::nullopt;
    return str(*f, key);
  }
  std::optional<std::uint64_t> opt_uint(const char* key) const {
    const Json* f = find(key);
    if (!f || f->is_null()) return std::nullopt;
    return uint(*f, key);
  }
  // A key with a default: absent takes it, null is refused.
  std::uint64_t uint_or(const char* key, std::uint64_t fallback) const {
    const Json* f = find(key);
    return f ? uint(*f, key) : fallback;
  }
  std::string str_or(const char* key, std::string fallback) const {
    const Json* f = find(key);
    return f ? str(*f, key) : fallback;
  }
  bool bool_or(const char* key, bool fallback) const {
    const Json* f = find(key);
    if (!f) return fallback;
    if (!f->is_boolean()) fail_type(*f, key, "a boolean");
    return f->get<bool>();
  }
  const Json& value() const { return v_; }

 private:
  [[noreturn]] void fail_type(const Json& f, const char* key, const char* expected) const {
    throw JsonReadError(std::string("invalid type: ") + describe_json(f) + ", expected " + expected + " for `" + key +
                        "` in " + shape_);
  }
  const Json& v_;
  const std::set<std::string>& repeated_;
  const char* shape_;
};

Tag read_tag(const Json& v, const std::set<std::string>& rep) {
  Obj o(v, rep, "struct Tag");
  Tag t;
  t.name = o.str(o.required("name"), "name");
  t.size = o.uint_or("size", 0);
  t.modified_at = o.opt_str("modified_at");
  return t;
}

PsLine read_ps_line(const Json& v, const std::set<std::string>& rep) {
  Obj o(v, rep, "struct PsLine");
  PsLine p;
  p.name = o.str(o.required("name"), "name");
  p.size = o.uint_or("size", 0);
  p.size_vram = o.uint_or("size_vram", 0);
  return p;
}

// An empty array is accepted; a missing key, null or another type throws. The result refers into
// the parsed value and lives only as long as that does.
const Json& models_array(const Obj& o, const char* shape) {
  const Json& models = o.required("models");
  if (!models.is_array()) throw JsonReadError(std::string("invalid type: ") + describe_json(models) + ", expected a sequence in " + shape);
  return models;
}

}  // namespace

std::vector<Tag> decode_tags(std::string_view text) {
  auto p = parse_checked(text, "struct Tags");
  Obj o(p.value, p.repeated, "struct Tags");
  std::vector<Tag> out;
  for (const auto& item : models_array(o, "struct Tags")) out.push_back(read_tag(item, p.repeated));
  return out;
}

std::vector<PsLine> decode_ps(std::string_view text) {
  auto p = parse_checked(text, "struct PsResp");
  Obj o(p.value, p.repeated, "struct PsResp");
  std::vector<PsLine> out;
  for (const auto& item : models_array(o, "struct PsResp")) out.push_back(read_ps_line(item, p.repeated));
  return out;
}

// Looks at the names alone, so a size of the wrong type, which makes decode_ps throw, passes here.
std::vector<std::string> decode_ps_names(std::string_view text) {
  auto p = parse_checked(text, "struct PsResp");
  Obj o(p.value, p.repeated, "struct PsResp");
  std::vector<std::string> out;
  for (const auto& item : models_array(o, "struct PsResp")) {
    Obj line(item, p.repeated, "struct PsLine");
    out.push_back(line.str(line.required("name"), "name"));
  }
  return out;
}

// The text {"response":"Hi"} gives that response, no thinking, no error and done false. Null is
// accepted for thinking and error but refused for response and done.
Line decode_line(std::string_view text) {
  auto p = parse_checked(text, "struct Line");
  Obj o(p.value, p.repeated, "struct Line");
  Line l;
  l.response = o.str_or("response", "");
  l.thinking = o.opt_str("thinking");
  l.error = o.opt_str("error");
  l.done = o.bool_or("done", false);
  return l;
}

PullLine decode_pull_line(std::string_view text) {
  auto p = parse_checked(text, "struct PullLine");
  Obj o(p.value, p.repeated, "struct PullLine");
  PullLine l;
  l.status = o.opt_str("status");
  l.completed = o.opt_uint("completed");
  l.total = o.opt_uint("total");
  l.error = o.opt_str("error");
  return l;
}

// Taken lines are dropped in bulk, so that taking many short lines stays linear.
void EngineLineBuffer::compact() {
  if (head_ == 0) return;
  buffer_.erase(0, head_);
  // The offsets move with the text and stop at zero: with 6 bytes taken, a scanned_ of 9 becomes
  // 3.
  scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
  open_ = open_ > head_ ? open_ - head_ : 0;
  head_ = 0;
}

void EngineLineBuffer::append(std::string_view chunk) {
  // Waiting until half the buffer is taken means an erase moves no more bytes than it frees: of 10
  // bytes, 4 taken ones stay and 5 are removed.
  if (head_ > 0 && head_ >= buffer_.size() / 2) compact();
  const std::size_t before = buffer_.size();
  buffer_.append(chunk);
  // open_ is the start of the last, unfinished line. With 3 bytes held, a chunk of "d", LF, "ef"
  // puts it at 3 + 1 + 1 = 5.
  if (auto lf = chunk.rfind('\n'); lf != std::string_view::npos) open_ = before + lf + 1;
  // Only the unfinished line is measured; complete lines waiting to be taken do not count.
  if (buffer_.size() - std::max(open_, head_) > kMaxLine) {
    // Everything is dropped before the throw, waiting complete lines included, so the offsets
    // still fit the buffer afterwards.
    buffer_.clear();
    head_ = scanned_ = open_ = 0;
    throw std::length_error("a line of the reply is longer than " + std::to_string(kMaxLine) + " bytes");
  }
}

std::optional<std::string> EngineLineBuffer::next_line() {
  // Starting at scanned_ avoids searching a long line from its beginning each time another piece
  // arrives.
  const auto lf = buffer_.find('\n', std::max(head_, scanned_));
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(head_, lf + 1 - head_);
  head_ = lf + 1;
  scanned_ = head_;
  // Resetting once everything is taken spares the next append an erase.
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = scanned_ = open_ = 0;
  }
  return line;
}

// Returns everything not yet taken. After next_line has come back empty, that is just the final
// line that arrived without an LF.
std::string EngineLineBuffer::take_rest() {
  std::string rest = buffer_.substr(head_);
  buffer_.clear();
  head_ = scanned_ = open_ = 0;
  return rest;
}

// Nothing is put between port and path, so the path must bring its own leading slash.
std::string engine_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::string status_text(long status) {
  std::string s = std::to_string(status);
  auto reason = net::reason_phrase(status);
  if (!reason.empty()) s += " " + std::string(reason);
  return s;
}

SimpleReply engine_request(std::uint16_t port, const std::string& method, std::string_view path,
                           const std::optional<Json>& body, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.method = method;
  req.url = engine_url(port, path);
  req.timeout = limit;
  // With a limit of zero or less, connecting is still bounded, by 30 seconds; a positive limit
  // serves for both timeouts.
  req.connect_timeout = limit.count() > 0 ? limit : std::chrono::milliseconds(std::chrono::seconds(30));
  req.redirects = net::RedirectPolicy::None;
  if (body) {
    req.body = to_json_text(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = net::http_fetch(req);
  return {res.status, std::move(res.body)};
}

void stream_lines(std::uint16_t port, std::string_view path, const Json& body, std::chrono::milliseconds limit,
                  const std::string& prefix, const std::function<LineStep(std::string_view)>& on_line) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = engine_url(port, path);
  req.timeout = limit;
  req.redirects = net::RedirectPolicy::None;
  req.body = to_json_text(body);
  req.headers.emplace_back("Content-Type", "application/json");

  bool head_seen = false;
  bool ok_status = false;
  long status = 0;
  std::string error_body;
  EngineLineBuffer buffer;
  bool paused = false;

  auto take_lines = [&] {
    paused = false;
    while (auto line = buffer.next_line()) {
      // The view refers to the local line, so on_line must copy whatever it keeps beyond the call.
      std::string_view l(*line);
      l.remove_suffix(1);  // the LF
      if (l.empty()) continue;
      // A pause stops delivery from this piece only: the lines left in the buffer are handed over
      // when the next piece calls take_lines, which clears the flag.
      if (on_line(l) == LineStep::PauseChunk) {
        paused = true;
        return;
      }
    }
  };

  try {
    net::http_fetch(
        req,
        [&](std::string_view piece) {
          if (!ok_status) {
            // An error body is kept for the message, within reason.
            if (error_body.size() < 64 * 1024) error_body.append(piece.substr(0, 64 * 1024 - error_body.size()));
            return true;
          }
          try {
            buffer.append(piece);
          } catch (const std::length_error& e) {
            throw EngineCallError(std::string("chunk: ") + e.what());
          }
          take_lines();
          return true;
        },
        [&](const net::HttpResponse& head) {
          head_seen = true;
          status = head.status;
          ok_status = status >= 200 && status <= 299;
        });
  } catch (const net::HttpError& e) {
    // The wording tells the stage: without a response head the call itself failed, and a break
    // after a 2xx head is a failed chunk.
    if (!head_seen) throw EngineCallError(prefix + ": " + e.what());
    if (ok_status) throw EngineCallError(std::string("chunk: ") + e.what());
    // A failed status whose body broke off: report the status with what arrived.
  }
  // The kept body may end in the middle of a character where it was cut at 64 KiB, hence the lossy
  // conversion.
  if (!ok_status) throw EngineCallError(prefix + " " + status_text(status) + ": " + lossy_utf8(error_body));
  // A pause on the last piece ends the call: lines still buffered and an unfinished one are not
  // delivered.
  if (paused) return;
  take_lines();
  if (paused) return;
  std::string rest = buffer.take_rest();
  // A final line without an LF is delivered too; there is nothing left to pause, so the returned
  // step is ignored.
  if (!rest.empty()) on_line(rest);
}

}  // namespace parlova::engine
