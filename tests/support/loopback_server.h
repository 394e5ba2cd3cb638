#pragma once
// The socket side shared by the tests' loopback HTTP servers (FakeHttpServer,
// ScriptedHttpServer, ProviderDouble): a listener on 127.0.0.1 that serves each connection
// on a thread of its own, and a reader for one HTTP/1.1 request. What a server answers,
// and how it writes it, stays with that server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlova::testing {

// Listens on a free port of 127.0.0.1 from construction; every accepted connection goes to
// `serve` on a thread of its own and is closed once `serve` returns. Throws
// std::runtime_error ("<name>: cannot listen") when no port can be had.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd)>;
  LoopbackListener(const std::string& name, Serve serve);
  // Stops as stop() does.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // True once stop() has begun; long replies check it to end early.
  bool stopping() const { return stopping_; }
  // Marks the listener stopping, calls `wake` (to free connections that wait for the owner),
  // stops accepting and waits for every connection's thread. Later calls do nothing.
  void stop(const std::function<void()>& wake = {});

 private:
  void accept_loop();

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// One request as received. The body is read whole only when asked for.
struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string query;                           // after "?", as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Waits for the peer without a limit.
inline constexpr std::chrono::milliseconds kNoIdleLimit{-1};

// Reads one request from `fd`: its head, then with `with_body` its body (Content-Length or
// chunked), answering "Expect: 100-continue" first. Nothing when the peer stops, stays
// silent for longer than `idle_limit`, or sends what is not a request.
std::optional<LoopbackRequest> read_request(int fd, bool with_body, std::chrono::milliseconds idle_limit);

// Writes all of `data`; false once the peer is gone.
bool send_all(int fd, const char* data, std::size_t size);
bool send_all(int fd, const std::string& data);

// "HTTP/1.1 <status> <reason>\r\n".
std::string status_line(int status);

}  // namespace parlova::testing
