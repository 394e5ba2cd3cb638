/*
 * Answers HTTP requests on a loopback listener with replies scripted beforehand, and builds
 * streaming bodies for them in four wire formats. A path is scripted first; handle() then serves a
 * connection by logging the request, copying the matching reply and writing it out in chunks. One
 * mutex guards the routes, the log and the counters, and one condition variable carries news
 * between handlers and a waiting test. The wire functions only build strings, which split_every
 * can cut into the pieces of a reply.
 */
#include "support/provider_double.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace parlova::testing {

namespace {

std::string chunk(const std::string& data) {
  char size[32];
  // The size line is in hexadecimal: 26 bytes of data give "1a". The count covers the data alone,
  // not the line break after it.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

ProviderDouble::ProviderDouble() = default;

// Stopping in the destructor body keeps the mutex, routes and counters alive while handlers
// finish. The callback gives the listener a way to wake a handler that is stalled.
ProviderDouble::~ProviderDouble() { listener_.stop([this] { release(); }); }

void ProviderDouble::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier reply for the same path. A request already being answered keeps the copy
  // it took.
  routes_[path] = std::move(reply);
}

std::vector<ReceivedRequest> ProviderDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ProviderDouble::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ProviderDouble::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag is never reset, so a reply that reaches its stall after this ends at once.
    released_ = true;
  }
  cv_.notify_all();
}

bool ProviderDouble::wait_stalled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count never goes down: an earlier stall satisfies this even if it is already over. False
  // means the limit passed first.
  return cv_.wait_for(lock, limit, [&] { return stalled_ > 0; });
}

bool ProviderDouble::wait_client_gone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return client_gone_ > 0; });
}

void ProviderDouble::handle(int fd) {
  auto received = read_request(fd, true, kNoIdleLimit);
  if (!received) return;
  ReceivedRequest req{received->method, received->target, received->headers, received->body};
  const std::string& path = received->path;

  ScriptedReply reply;
  bool found;
  {
    std::lock_guard lock(mutex_);
    // Logged before the route lookup, so a request that ends in a 404 is recorded too.
    requests_.push_back(req);
    auto it = routes_.find(path);
    found = it != routes_.end();
    // Copying the reply lets the slow sending and sleeping below run without the lock.
    if (found) reply = it->second;
  }
  if (!found) {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.pieces = {"no route " + path};
  }

  auto gone = [&] {
    {
      std::lock_guard lock(mutex_);
      ++client_gone_;
    }
    cv_.notify_all();
  };

  // Chunked encoding lets a client tell a finished body from a broken one, because only the final
  // empty chunk marks the end.
  std::string out = status_line(reply.status) + "Content-Type: " + reply.content_type +
                    "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, out)) return gone();
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    // The pause comes before the check for an empty piece, so an empty piece sends nothing but
    // still adds its delay.
    if (i > 0 && reply.piece_delay.count() > 0) std::this_thread::sleep_for(reply.piece_delay);
    // An empty chunk would read as the end of the body.
    if (reply.pieces[i].empty()) continue;
    if (!send_all(fd, chunk(reply.pieces[i]))) return gone();
    if (listener_.stopping()) return;
  }
  // Checked before the stall, so a reply with both flags set closes without waiting.
  if (reply.cut) return;
  if (reply.stall) {
    {
      std::lock_guard lock(mutex_);
      ++stalled_;
    }
    cv_.notify_all();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // A closing client does not signal the condition variable, so the wait is cut into 10 ms
        // turns with a look at the socket after each.
        if (cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return released_ || listener_.stopping(); })) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero is an orderly close and a negative result an error; both count as the client
        // leaving. Bytes that do arrive are dropped.
        if (n <= 0) return gone();
      }
    }
  }
  send_all(fd, "0\r\n\r\n");
}

namespace wire {

using nlohmann::json;

// The role comes in a first event with empty content, then one event per piece. Without the end,
// both the "stop" event and the [DONE] line are left out.
std::string openai_sse(const std::vector<std::string>& pieces, bool with_end) {
  std::string out;
  auto chunk_of = [](json delta, json finish) {
    json c = {{"id", "chatcmpl-double"}, {"object", "chat.completion.chunk"}, {"created", 1765900000},
              {"model", "double-model"},
              {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
  };
  out += chunk_of(json{{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& p : pieces) out += chunk_of(json{{"content", p}}, nullptr);
  if (with_end) {
    out += chunk_of(json::object(), "stop");
    out += "data: [DONE]\n\n";
  }
  return out;
}

std::string gemini_sse(const std::vector<std::string>& pieces, bool with_end) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json cand = {{"content", {{"parts", json::array({json{{"text", pieces[i]}}})}, {"role", "model"}}}, {"index", 0}};
    // The finish reason rides on the last text event: for two pieces there are two events and the
    // second carries STOP. With no pieces, the block after the loop sends it alone.
    if (with_end && i + 1 == pieces.size()) cand["finishReason"] = "STOP";
    json ev = {{"candidates", json::array({cand})}, {"modelVersion", "gemini-2.5-flash"}};
    out += "data: " + ev.dump() + "\r\n\r\n";
  }
  if (with_end && pieces.empty()) {
    json ev = {{"candidates", json::array({json{{"content", {{"parts", json::array()}, {"role", "model"}}}, {"finishReason", "STOP"}}})}};
    out += "data: " + ev.dump() + "\r\n\r\n";
  }
  return out;
}

std::string ollama_ndjson(const std::vector<std::string>& pieces, bool with_end) {
  std::string out;
  for (const auto& p : pieces) {
    json line = {{"model", "double-model"}, {"created_at", "2026-12-17T00:00:00Z"},
                 {"message", {{"role", "assistant"}, {"content", p}}}, {"done", false}};
    // dump() escapes line breaks inside strings, so a piece containing one still takes a single
    // line.
    out += line.dump() + "\n";
  }
  if (with_end) {
    json last = {{"model", "double-model"}, {"created_at", "2026-12-17T00:00:01Z"},
                 {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"done_reason", "stop"},
                 {"total_duration", 1000}, {"eval_count", pieces.size()}};
    out += last.dump() + "\n";
  }
  return out;
}

// Each event's name stands both in its event line and in the JSON type field. Without the end, the
// content block stays open after the last delta.
std::string anthropic_sse(const std::vector<std::string>& pieces, bool with_end) {
  auto ev = [](const char* name, const json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; };
  std::string out;
  out += ev("message_start", {{"type", "message_start"},
                              {"message", {{"id", "msg_double"}, {"type", "message"}, {"role", "assistant"},
                                           {"model", "double-model"}, {"content", json::array()},
                                           {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                           {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  out += ev("content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  out += ev("ping", {{"type", "ping"}});
  for (const auto& p : pieces) {
    out += ev("content_block_delta",
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
  }
  if (with_end) {
    out += ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    out += ev("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", pieces.size()}}}});
    out += ev("message_stop", {{"type", "message_stop"}});
  }
  return out;
}

// Cuts by bytes, regardless of events or UTF-8 characters: 10 bytes at size 4 give 4, 4 and 2. The
// size must be above zero, since the loop advances by it; an empty body gives no pieces.
std::vector<std::string> split_every(const std::string& body, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

}  // namespace wire

}  // namespace parlova::testing
