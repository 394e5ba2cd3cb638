#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "net/http_client.h"

namespace parlova::testing {
namespace {

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `buffer` holds at least `size` bytes; false when the peer stops first.
bool fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[65536];
  while (buffer.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool fill_until(int fd, std::string& buffer, const std::string& marker, std::size_t from) {
  while (buffer.find(marker, from) == std::string::npos) {
    if (!fill(fd, buffer, buffer.size() + 1)) return false;
  }
  return true;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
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

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void ScriptedHttpServer::handle(int fd) {
  std::string buffer;
  ScriptedRequest req;
  bool ok = fill_until(fd, buffer, "\r\n\r\n", 0);
  std::size_t head_end = ok ? buffer.find("\r\n\r\n") : 0;
  if (ok) {
    std::string head = buffer.substr(0, head_end);
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2; pos < head.size();) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = end + 2;
    }
    if (req.headers["expect"] == "100-continue") ok = send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string rest = buffer.substr(head_end + 4);
    if (ok && req.headers.count("content-length")) {
      const std::size_t size = std::stoull(req.headers["content-length"]);
      ok = fill(fd, rest, size);
      req.body = rest.substr(0, size);
    } else if (ok && req.headers["transfer-encoding"] == "chunked") {
      std::size_t pos = 0;
      for (;;) {
        if (!fill_until(fd, rest, "\r\n", pos)) {
          ok = false;
          break;
        }
        auto eol = rest.find("\r\n", pos);
        const std::size_t size = std::stoull(rest.substr(pos, eol - pos), nullptr, 16);
        if (!fill(fd, rest, eol + 2 + size + 2)) {
          ok = false;
          break;
        }
        req.body.append(rest, eol + 2, size);
        pos = eol + 2 + size + 2;
        if (size == 0) break;
      }
    }
  }
  if (ok) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    ScriptedReply reply = handler_(req);
    std::string phrase(net::reason_phrase(reply.status));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + (phrase.empty() ? "Status" : phrase) +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    send_all(fd, head + "\r\n" + reply.body);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace parlova::testing
