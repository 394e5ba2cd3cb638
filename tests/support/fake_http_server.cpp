#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace parlova::testing {
namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  release();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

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

std::string FakeHttpServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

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
    released_ = true;
  }
  cv_.notify_all();
}

bool FakeHttpServer::wait_paused(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return paused_; });
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void FakeHttpServer::handle(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = request.find("\r\n");
  auto first_space = request.find(' ');
  auto second_space = request.find(' ', first_space + 1);
  if (line_end == std::string::npos || first_space == std::string::npos || second_space == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  std::map<std::string, std::string> headers;
  for (std::size_t pos = line_end + 2; pos < request.size();) {
    auto end = request.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = request.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[name] = value;
    }
    pos = end + 2;
  }

  FakeResponse response;
  {
    std::lock_guard lock(mutex_);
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

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
  if (response.send_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "\r\n";
  bool ok = send_all(fd, head.data(), head.size());

  std::size_t limit = std::min(response.body.size(), response.cut_after.value_or(response.body.size()));
  std::size_t sent = 0;
  while (ok && sent < limit && !stopping_) {
    if (response.pause_after && sent >= *response.pause_after) {
      std::unique_lock lock(mutex_);
      paused_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      response.pause_after.reset();
    }
    std::size_t n = std::min(response.piece_size, limit - sent);
    if (response.pause_after) n = std::min(n, *response.pause_after - sent);
    ok = send_all(fd, response.body.data() + sent, n);
    sent += n;
    if (response.piece_delay.count() > 0) std::this_thread::sleep_for(response.piece_delay);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace parlova::testing
