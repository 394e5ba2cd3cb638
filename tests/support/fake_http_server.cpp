/*
 * Answers each connection with the reply stored for its path, and can cut, slow or hold the body
 * on the way. handle() records the request and copies the reply under the mutex, then sends
 * without it, so replacing a route leaves a reply under way unchanged. Tests meet a held reply
 * through wait_paused() and release(), which share the condition variable.
 */
#include "support/fake_http_server.h"

#include <sys/socket.h>

#include <algorithm>

namespace parlova::testing {

FakeHttpServer::FakeHttpServer() = default;

// Passing release() to stop() lets a handler held at its pause wake up, as that wait has no time
// limit.
FakeHttpServer::~FakeHttpServer() { listener_.stop([this] { release(); }); }

void FakeHttpServer::serve(const std::string& path, FakeResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void FakeHttpServer::redirect(const std::string& path, const std::string& location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  r.body = "moved";
  serve(path, std::move(r));
}

std::string FakeHttpServer::url(const std::string& path) const { return listener_.url(path); }

int FakeHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::map<std::string, std::string> FakeHttpServer::last_headers(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = last_headers_.find(path);
  return it == last_headers_.end() ? std::map<std::string, std::string>{} : it->second;
}

void FakeHttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    // Never set back, so pauses reached after the first release() do not hold.
    released_ = true;
  }
  cv_.notify_all();
}

bool FakeHttpServer::wait_paused(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return paused_; });
}

void FakeHttpServer::handle(int fd) {
  auto request = read_request(fd, false, std::chrono::seconds(5));
  if (!request) return;
  // Routes are whole targets, query included.
  const std::string& path = request->target;
  const auto& headers = request->headers;

  FakeResponse response;
  {
    std::lock_guard lock(mutex_);
    // Counted before any byte is sent, and for paths without a route too.
    ++hits_[path];
    last_headers_[path] = headers;
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      response = it->second;
    } else {
      response.status = 404;
      response.body = "not found";
    }
  }

  std::string head = status_line(response.status) + "Connection: close\r\n";
  for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
  // Gives the full body size even when cut_after is smaller, so the client can see that the body
  // was cut short.
  if (response.send_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "\r\n";
  bool ok = send_all(fd, head.data(), head.size());

  std::size_t limit = std::min(response.body.size(), response.cut_after.value_or(response.body.size()));
  std::size_t sent = 0;
  while (ok && sent < limit && !listener_.stopping()) {
    if (response.pause_after && sent >= *response.pause_after) {
      std::unique_lock lock(mutex_);
      paused_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      response.pause_after.reset();
    }
    std::size_t n = std::min(response.piece_size, limit - sent);
    // Ends a piece right at the pause. With a body of 100, pieces of 64 and a pause at 70, it
    // sends 64, then 6, waits, then sends 30.
    if (response.pause_after) n = std::min(n, *response.pause_after - sent);
    ok = send_all(fd, response.body.data() + sent, n);
    sent += n;
    if (response.piece_delay.count() > 0) std::this_thread::sleep_for(response.piece_delay);
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace parlova::testing
