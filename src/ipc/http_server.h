#pragma once
// The loopback HTTP server of the bridge, on libmicrohttpd.
//
// libmicrohttpd runs a small pool of threads, each with its own epoll set, so an idle or
// slow connection costs a socket and a little memory, never a thread. A request goes
// through two steps of ours:
//
//   1. `HeadCheck`, once the head is in and before one byte of the body is read: it refuses
//      the request (the body is then never read and the connection closes) or admits it
//      with a limit on the body's size; a larger announced body is answered 413 at once.
//      A large body may be written to a private file as it arrives (an uploaded recording).
//   2. `Handler`, once the whole body is in, with an `HttpReply` that answers the request
//      exactly once, from any thread and at any later time. While a request waits for its
//      answer its connection is suspended: it holds no thread and does not time out.
//
// Answers are a whole body, a range of an open file (sent by the kernel), or a stream of
// unknown length: one that ends the connection (the event stream) or one sent in chunks (a
// large command answer).
//
// Invariants: every admitted request is answered once (by its handler, or with 503 when
// the server stops first); no suspended connection outlives stop(); a connection that has
// not sent a whole head within `header_timeout` is closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/temp_file.h"

namespace parlova {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string query;   // raw, without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::shared_ptr<TempFile> body_file;  // instead of `body`, for routes that take large bodies

  std::string header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// A body of unknown length, read as it becomes ready: the event stream, which lasts as long
// as its connection, or a command's answer sent while it is produced.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Appends what is ready to `out`; false once the stream has ended (after `out`).
  virtual bool read(std::string& out) = 0;
  // `wake` must be called whenever read() may have something new; it may be called from
  // any thread, at any time, also after the connection ended.
  virtual void set_waker(std::function<void()> wake) = 0;
  // Sent when nothing else was sent for the server's keep-alive interval; a peer that went
  // away is noticed then.
  virtual std::string keepalive() = 0;
  // A body that ends on its own is sent in chunks, so the connection stays usable and a body
  // cut short is seen as such; an endless one is ended by closing the connection.
  virtual bool finite() const { return false; }
  // After read() returned false: the body was cut short rather than completed.
  virtual bool failed() const { return false; }
};

namespace detail {
struct PendingRequest;
class MhdServer;
}  // namespace detail

// The way back to one request's client. Copies share the request; the first answer wins.
class HttpReply {
 public:
  void send(HttpResponse response) const;
  // Sends `length` bytes of `fd` from `offset` (HEAD: the head alone); takes the descriptor.
  void send_file(int status, HttpHeaders headers, int fd, std::uint64_t offset, std::uint64_t length) const;
  void send_stream(int status, HttpHeaders headers, std::shared_ptr<HttpStream> stream) const;

 private:
  friend class detail::MhdServer;
  explicit HttpReply(std::shared_ptr<detail::PendingRequest> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<detail::PendingRequest> pending_;
};

// What a request the server cannot serve any more is answered with (503), as a JSON string.
inline constexpr const char* kShuttingDownText = "Parlova is shutting down.";

// The name of every file a body is written to starts with this.
inline constexpr const char* kSpooledBodyPrefix = "parlova-body-";

// What the head check decides: a refusal, or the largest body the route takes, and whether
// the body is written to a private file in `spool_dir` as it arrives instead of being held.
struct HeadDecision {
  std::optional<HttpResponse> refusal;
  std::uint64_t body_limit = 0;
  std::string spool_dir;

  static HeadDecision refuse(HttpResponse response) { return {std::move(response), 0, {}}; }
  static HeadDecision admit(std::uint64_t body_limit) { return {std::nullopt, body_limit, {}}; }
  static HeadDecision admit_to_file(std::uint64_t body_limit, std::string spool_dir) {
    return {std::nullopt, body_limit, std::move(spool_dir)};
  }
};

class HttpServer {
 public:
  // The head of a request, before its body; runs on a server thread, so it must be quick.
  using HeadCheck = std::function<HeadDecision(const HttpRequest&)>;
  // The whole request; runs on a server thread and must hand anything slow to a worker.
  using Handler = std::function<void(HttpRequest, HttpReply)>;

  struct Options {
    unsigned threads = 2;
    // At most this many connections; fewer when the process may open too few descriptors
    // for it (see `connection_limit_for`), so that connections never take the descriptors
    // the rest of the program needs.
    unsigned max_connections = 16384;
    // Connections that have not yet had a request admitted and are waiting for a head: past
    // this many the oldest of them are closed, so idle sockets cannot crowd out the page.
    // 0: a quarter of the connection limit.
    unsigned max_waiting_heads = 0;
    std::size_t max_header_bytes = 64 * 1024;
    // The whole head must arrive within this, counted from the connection's start or from
    // the end of its previous request.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(15)};
    // A connection with a request under way (a body arriving, an answer going out) that
    // sees no traffic for this long is closed. Waiting for a command's answer is not idle.
    std::chrono::seconds idle_timeout{60};
    std::chrono::milliseconds stream_keepalive{std::chrono::seconds(15)};
    HttpHeaders common_headers;  // added to every response
  };

  HttpServer(HeadCheck check, Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts serving; returns the port.
  // Throws std::runtime_error when it cannot.
  std::uint16_t start(std::uint16_t port);
  // Stops accepting and answers every new request 503; waits up to `grace` for the requests
  // under way to be answered with their results, answers those still waiting for their
  // commands 503, ends the streams, lets those answers go out (a second at most) and closes
  // every connection. Bounded: it never waits for a command beyond `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Open connections, for the benchmark and tests.
  std::size_t connection_count() const;

 private:
  std::unique_ptr<detail::MhdServer> impl_;
};

// The connections a server may hold when the process may open `descriptors` descriptors:
// `wanted`, or fewer, leaving a quarter (at least 256) for everything else.
unsigned connection_limit_for(unsigned wanted, std::uint64_t descriptors);

const char* http_reason(int status);

}  // namespace parlova
