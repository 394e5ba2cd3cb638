#pragma once
// A stand-in for the language-model services on 127.0.0.1. It answers each path with a
// scripted reply — status, headers, and a body written piece by piece in HTTP chunks — and
// can break off mid-body, stall until told to go on, or dribble. It records what it was sent.
// The wire helpers below write each service's own stream format, so that the tests, the
// benchmark and the check against the official client libraries share one set of replies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace parlova::testing {

struct ScriptedReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;            // each goes out as one HTTP chunk
  std::chrono::milliseconds piece_delay{0};   // pause before each piece after the first
  bool cut = false;                           // close without the final chunk: a broken body
  bool stall = false;                         // after the pieces, wait until release()
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class ProviderDouble {
 public:
  ProviderDouble();
  ~ProviderDouble();
  ProviderDouble(const ProviderDouble&) = delete;
  ProviderDouble& operator=(const ProviderDouble&) = delete;

  // Replies for a path (the query is not part of the match).
  void script(const std::string& path, ScriptedReply reply);
  std::uint16_t port() const { return listener_.port(); }
  std::string base() const { return listener_.url(); }
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Lets stalled replies end (cleanly, with their final chunk).
  void release();
  // True once a reply has sent its pieces and is stalled.
  bool wait_stalled(std::chrono::milliseconds limit);
  // True once a connection was closed by the client while a reply was stalled or sending.
  bool wait_client_gone(std::chrono::milliseconds limit);

 private:
  void handle(int fd);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, ScriptedReply> routes_;
  std::vector<ReceivedRequest> requests_;
  bool released_ = false;
  int stalled_ = 0;
  int client_gone_ = 0;
  LoopbackListener listener_{"provider double", [this](int fd) { handle(fd); }};  // last: it serves the above
};

// Wire formats of each service's stream for a reply made of `pieces`.
namespace wire {
std::string openai_sse(const std::vector<std::string>& pieces, bool with_end = true);
std::string gemini_sse(const std::vector<std::string>& pieces, bool with_end = true);
std::string ollama_ndjson(const std::vector<std::string>& pieces, bool with_end = true);
std::string anthropic_sse(const std::vector<std::string>& pieces, bool with_end = true);
// A body cut into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(const std::string& body, std::size_t size);
}  // namespace wire

}  // namespace parlova::testing
