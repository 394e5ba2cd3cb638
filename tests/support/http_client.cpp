/*
 * Sends a request over a fresh loopback connection and reads the answer, either whole or event by
 * event. Both ways connect, send and let parse_head find where the head ends. http_request reads
 * up to the close of the connection, which its request asks for, and parses the buffer once.
 * EventStream parses again after each read until the head is whole, then keeps the socket, and its
 * buffer carries bytes not yet used from one call of next() to the following one.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace parlova::testing {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

int connect_or_throw(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

void send_request(int fd, std::uint16_t port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  // The core answers only requests addressed to it by name and port; a test may send its own.
  if (!headers.count("Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still says "Content-Length: 0", so the server knows that none follows; a
  // GET without a body leaves the header out.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::size_t off = 0;
  while (off < req.size()) {
    // send may take just part of the data, so the loop goes on after what was taken. MSG_NOSIGNAL
    // turns a closed peer into an error here instead of a SIGPIPE, which would end the test
    // process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  // tolower is undefined for most negative values, which a plain char can hold, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses status line and headers from the front of buf; returns the offset of the body.
std::size_t parse_head(const std::string& buf, int& status, std::map<std::string, std::string>& headers) {
  auto end = buf.find("\r\n\r\n");
  // Also means "not yet": status and headers are untouched, so EventStream can call again with a
  // longer buffer.
  if (end == std::string::npos) return std::string::npos;
  // In "HTTP/1.1 200 OK" the version and its space take places 0 to 8, so the code stands at 9 to
  // 11.
  status = std::stoi(buf.substr(9, 3));
  std::size_t pos = buf.find("\r\n") + 2;
  while (pos < end) {
    // The last header line ends at `end` itself; pos then becomes end + 2 and the loop stops.
    auto e = buf.find("\r\n", pos);
    auto line = buf.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[lower(line.substr(0, colon))] = value;
    pos = e + 2;
  }
  return end + 4;
}

// The body of a chunked answer; throws when the last chunk is missing (an answer cut short).
std::string decode_chunked(const std::string& raw) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and pos
  // moves to 3 + 5 + 2 = 10, where the size 0 ends the body "hello".
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) throw std::runtime_error("chunked answer cut short");
    // stoul stops at the first character that is no hex digit, so an extension after the size is
    // passed over.
    const std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return out;
    if (pos + size + 2 > raw.size()) throw std::runtime_error("chunked answer cut short");
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body) {
  int fd = connect_or_throw(port);
  send_request(fd, port, method, target, headers, body);
  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A close and an error both end the reading; the checks below judge what arrived.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpResult r;
  auto body_at = parse_head(buf, r.status, r.headers);
  if (body_at == std::string::npos) throw std::runtime_error("no response");
  r.body = buf.substr(body_at);
  auto te = r.headers.find("transfer-encoding");
  if (te != r.headers.end() && lower(te->second) == "chunked") r.body = decode_chunked(r.body);
  return r;
}

EventStream::EventStream(std::uint16_t port, const std::string& target,
                         const std::map<std::string, std::string>& headers) {
  fd_ = connect_or_throw(port);
  send_request(fd_, port, "GET", target, headers, {});
  char chunk[4096];
  std::map<std::string, std::string> head;
  std::size_t body_at;
  while ((body_at = parse_head(buffer_, status_, head)) == std::string::npos) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("event stream closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Events that came in the same read as the head stay in the buffer for next().
  buffer_.erase(0, body_at);
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<EventStream::Event> EventStream::next(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so comments that keep arriving do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string block = buffer_.substr(0, end);
      // The block leaves the buffer before it is parsed, so one that is skipped does not come up
      // again.
      buffer_.erase(0, end + 2);
      Event ev;
      bool any = false;
      std::size_t pos = 0;
      while (pos <= block.size()) {
        auto e = block.find('\n', pos);
        std::string line = block.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        if (line.rfind("event: ", 0) == 0) {
          ev.name = line.substr(7);
          any = true;
        } else if (line.rfind("data: ", 0) == 0) {
          ev.data = line.substr(6);
          any = true;
        }
        if (e == std::string::npos) break;
        pos = e + 1;
      }
      // A block without an event name, such as a comment or data alone, is passed over and the
      // search goes on.
      if (any && !ev.name.empty()) return ev;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A closed stream gives the same empty result as a timeout.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace parlova::testing
