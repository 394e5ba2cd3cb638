#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace parlova::testing {

// What the fake server answers at one path.
struct FakeResponse {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool send_length = true;                      // false: no Content-Length, the end is the close
  std::optional<std::size_t> cut_after{};       // close the connection after this many body bytes
  std::optional<std::size_t> pause_after{};     // stop after this many body bytes until release()
  std::size_t piece_size = 64 * 1024;           // body written in pieces of this size...
  std::chrono::milliseconds piece_delay{0};     // ...with this pause between them
};

// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing calls: it serves fixed replies
// at given paths (404 elsewhere), one connection per request, and stops with the object.
class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void serve(const std::string& path, FakeResponse response);
  // A redirect from `path` to `location` (absolute or relative) with the given status.
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // Requests received for `path` so far.
  int hits(const std::string& path) const;
  // Lets replies that stopped at pause_after go on.
  void release();
  // True once some reply has reached its pause_after.
  bool wait_paused(std::chrono::milliseconds limit);
  // The headers of the last request for `path` (names in lower case).
  std::map<std::string, std::string> last_headers(const std::string& path) const;

 private:
  void handle(int fd);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, FakeResponse> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> last_headers_;
  bool released_ = false;
  bool paused_ = false;
  LoopbackListener listener_{"fake server", [this](int fd) { handle(fd); }};  // last: it serves the above
};

}  // namespace parlova::testing
