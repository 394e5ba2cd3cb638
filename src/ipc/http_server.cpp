#include "ipc/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace parlova {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string head_text(int status, const std::vector<std::pair<std::string, std::string>>& common,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
  for (const auto& [k, v] : common) head += k + ": " + v + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  return head;
}

}  // namespace

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::query_param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string k = percent_decode(part.substr(0, eq));
    if (k == key) {
      std::string v(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      for (auto& c : v)
        if (c == '+') c = ' ';
      return percent_decode(v);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool HttpExchange::respond(const HttpResponse& response) {
  responded_ = true;
  std::string head = head_text(response.status, common_headers_, response.headers);
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (response.body.size() < 64 * 1024) {
    head += response.body;
    return send_all(fd_, head);
  }
  return send_all(fd_, head) && send_all(fd_, response.body);
}

bool HttpExchange::begin_stream(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  responded_ = true;
  streamed_ = true;
  std::string head = head_text(status, common_headers_, headers);
  head += "Connection: close\r\n\r\n";
  return send_all(fd_, head);
}

bool HttpExchange::begin_body(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              std::uint64_t length, bool send_body) {
  responded_ = true;
  fixed_length_ = true;
  unwritten_ = send_body ? length : 0;
  std::string head = head_text(status, common_headers_, headers);
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return send_all(fd_, head);
}

bool HttpExchange::write(std::string_view data) {
  if (fixed_length_) {
    if (data.size() > unwritten_) return false;
    unwritten_ -= data.size();
  }
  return send_all(fd_, data);
}

bool HttpExchange::peer_closed() {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  if (p.revents & POLLIN) {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }
  return false;
}

HttpServer::HttpServer(HttpHandler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 128) < 0) {
    std::string msg = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + msg);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  acceptor_ = std::thread([this] { accept_loop(); });
  return ntohs(addr.sin_port);
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  {
    std::lock_guard lock(fds_mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  connections_.shutdown();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
        continue;
      }
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval send_timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    {
      std::lock_guard lock(fds_mutex_);
      open_fds_.insert(fd);
    }
    if (!connections_.spawn([this, fd] { serve(fd); })) {
      std::lock_guard lock(fds_mutex_);
      open_fds_.erase(fd);
      ::close(fd);
    }
  }
}

void HttpServer::serve(int fd) {
  timeval idle{options_.idle_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  std::string buffer;
  char chunk[16384];
  auto fail_and_close = [&](int status) {
    HttpExchange ex(fd, options_.common_headers, false);
    ex.respond({status, {{"Content-Type", "text/plain; charset=utf-8"}}, http_reason(status)});
  };
  for (;;) {
    // Head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > options_.max_header_bytes) {
        fail_and_close(431);
        goto done;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      HttpRequest req;
      std::string_view head(buffer.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        fail_and_close(400);
        goto done;
      }
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view version = request_line.substr(sp2 + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        fail_and_close(400);
        goto done;
      }
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          fail_and_close(400);
          goto done;
        }
        req.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
      }
      auto q = req.target.find('?');
      req.path = percent_decode(std::string_view(req.target).substr(0, q));
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      buffer.erase(0, head_end + 4);

      if (req.headers.count("transfer-encoding")) {
        fail_and_close(501);
        goto done;
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        const std::string& v = it->second;
        if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) {
          fail_and_close(400);
          goto done;
        }
        length = std::stoull(v);
        if (length > options_.max_body_bytes) {
          fail_and_close(413);
          goto done;
        }
      }
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);

      std::string connection = lower(req.header("connection"));
      bool keep_alive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
      HttpExchange ex(fd, options_.common_headers, keep_alive && !stopping_);
      try {
        handler_(req, ex);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[ipc] request failed: %s\n", e.what());
        if (!ex.responded()) fail_and_close(500);
        goto done;
      }
      if (!ex.responded()) {
        fail_and_close(500);
        goto done;
      }
      if (ex.streamed() || ex.body_unfinished() || !keep_alive || stopping_) goto done;
    }
  }
done:
  {
    std::lock_guard lock(fds_mutex_);
    open_fds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace parlova
