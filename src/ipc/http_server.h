#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/runtime.h"

namespace parlova {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string query;   // raw, without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request's way back to its client: a whole response, or a body of unknown length
// after which the connection closes (the event stream).
class HttpExchange {
 public:
  HttpExchange(int fd, std::vector<std::pair<std::string, std::string>> common_headers, bool keep_alive)
      : fd_(fd), common_headers_(std::move(common_headers)), keep_alive_(keep_alive) {}
  bool respond(const HttpResponse& response);
  bool begin_stream(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  // A body of known length written in pieces with write(); the connection serves the next
  // request only once every announced byte went out. With send_body false (HEAD) the head
  // announces the length and no body follows.
  bool begin_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::uint64_t length, bool send_body = true);
  bool write(std::string_view data);
  bool peer_closed();
  bool responded() const { return responded_; }
  bool streamed() const { return streamed_; }
  bool body_unfinished() const { return unwritten_ > 0; }

 private:
  int fd_;
  std::vector<std::pair<std::string, std::string>> common_headers_;
  bool keep_alive_;
  bool responded_ = false;
  bool streamed_ = false;
  bool fixed_length_ = false;
  std::uint64_t unwritten_ = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpExchange&)>;

// A small HTTP/1.1 server on the loopback interface. Each connection is served on a worker
// of its own, so a slow request never holds up another.
class HttpServer {
 public:
  struct Options {
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_body_bytes = 1024ull * 1024 * 1024;
    int idle_timeout_seconds = 120;
    std::vector<std::pair<std::string, std::string>> common_headers;  // added to every response
  };

  HttpServer(HttpHandler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts accepting; returns the port.
  std::uint16_t start(std::uint16_t port);
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  HttpHandler handler_;
  Options options_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  ElasticPool connections_{4096, std::chrono::seconds(10)};
  std::mutex fds_mutex_;
  std::set<int> open_fds_;
};

std::string percent_decode(std::string_view text);
const char* http_reason(int status);

}  // namespace parlova
