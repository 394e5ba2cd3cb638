/*
 * Runs the listening side of a test HTTP server: an acceptor thread takes connections and starts a
 * worker for each, which hands the socket to the given function and then closes it. The free
 * functions below serve such a function: read_request takes a request apart through a buffering
 * Reader, while status_line and send_all help to write the answer. Shutting down goes by the
 * stopping flag and a fixed order, acceptor first and workers after it, because the acceptor is
 * what adds workers.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "net/http_client.h"

namespace parlova::testing {

LoopbackListener::LoopbackListener(const std::string& name, Serve serve) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at 0, so the system picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(name + ": cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and members that must be set up by
  // then.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackListener::stop(const std::function<void()>& wake) {
  // The first caller does the work; the destructor can thus follow an explicit stop() without
  // joining twice.
  if (stopping_.exchange(true)) return;
  // Runs after the flag is set, so a connection it frees already sees stopping() as true.
  if (wake) wake();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended no worker can be added, and nothing polls the listening socket any
  // more, so it can be closed.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void LoopbackListener::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The limit of 100 ms has the flag looked at again even when no connection comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Pieces a reply writes apart must reach the client apart.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Workers stay in the list after they finish; stop() joins them all.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // With MSG_NOSIGNAL a closed peer shows up here as an error and raises no SIGPIPE.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& data) { return send_all(fd, data.data(), data.size()); }

std::string status_line(int status) {
  std::string phrase(net::reason_phrase(status));
  // An empty phrase is replaced by "Status", so the line has a reason text for such codes too.
  return "HTTP/1.1 " + std::to_string(status) + " " + (phrase.empty() ? "Status" : phrase) + "\r\n";
}

namespace {

// A head larger than this is not a request any test sends.
constexpr std::size_t kMaxHead = 1 << 20;

// Collects what a socket delivers in `buffer`. It just appends, so offsets into the buffer hold
// across reads until the caller erases something. A read may bring more than was asked for, and
// the surplus waits there for the next step.
class Reader {
 public:
  Reader(int fd, std::chrono::milliseconds idle_limit) : fd_(fd), idle_ms_(static_cast<int>(idle_limit.count())) {}
  std::string buffer;

  // Reads until `buffer` holds at least `size` bytes; false when the peer stops first.
  bool fill(std::size_t size) {
    char chunk[65536];
    while (buffer.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      // The limit counts for each wait, not for the whole request; -1 (kNoIdleLimit) makes poll
      // wait without end.
      if (::poll(&p, 1, idle_ms_) <= 0) return false;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `marker` stands in `buffer` at or after `from`; its place, or npos.
  std::size_t fill_until(const std::string& marker, std::size_t from, std::size_t limit) {
    for (;;) {
      // Searching from `from` again after each read finds a marker that was split between two
      // reads.
      auto at = buffer.find(marker, from);
      if (at != std::string::npos) return at;
      // Asking for one byte more than is there means waiting for whatever comes next. The limit is
      // compared before reading, so the buffer can pass it by one read.
      if (buffer.size() > limit || !fill(buffer.size() + 1)) return std::string::npos;
    }
  }

 private:
  int fd_;
  int idle_ms_;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::size_t> parse_size(const std::string& text, int base) {
  try {
    std::size_t used = 0;
    // Text that does not start with a number, or a number out of range, throws and becomes
    // nullopt. Text after the digits is ignored: "1a;x" in base 16 gives 26.
    auto n = std::stoull(text, &used, base);
    if (used == 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<LoopbackRequest> read_request(int fd, bool with_body, std::chrono::milliseconds idle_limit) {
  Reader in(fd, idle_limit);
  const std::size_t head_end = in.fill_until("\r\n\r\n", 0, kMaxHead);
  if (head_end == std::string::npos) return std::nullopt;
  const std::string head = in.buffer.substr(0, head_end);
  // A head without header lines holds no "\r\n", as the cut fell before it; the line is then the
  // whole head and the header loop does not run.
  const auto line_end = std::min(head.find("\r\n"), head.size());
  const std::string line = head.substr(0, line_end);
  const auto s1 = line.find(' ');
  const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) return std::nullopt;

  LoopbackRequest req;
  req.method = line.substr(0, s1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, split into path "/a" and query "b=1".
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    auto end = std::min(head.find("\r\n", pos), head.size());
    const std::string h = head.substr(pos, end - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[lower(h.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  if (!with_body) return req;

  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  // A client that sends this header may hold its body back until it is answered, so this must come
  // before the body is read.
  if (lower(header("expect")) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  // From here on offsets count from the start of the body.
  in.buffer.erase(0, head_end + 4);
  if (req.headers.count("content-length")) {
    auto size = parse_size(header("content-length"), 10);
    if (!size || !in.fill(*size)) return std::nullopt;
    req.body = in.buffer.substr(0, *size);
  } else if (lower(header("transfer-encoding")) == "chunked") {
    for (std::size_t pos = 0;;) {
      const auto eol = in.fill_until("\r\n", pos, pos + 64);
      if (eol == std::string::npos) return std::nullopt;
      auto size = parse_size(in.buffer.substr(pos, eol - pos), 16);
      // With "4\r\nWiki\r\n" eol is 1, so 1 + 2 + 4 + 2 = 9 bytes must be there, the data starts
      // at 3 and the next size line at 9. For the last chunk the same sum covers the closing blank
      // line.
      if (!size || !in.fill(eol + 2 + *size + 2)) return std::nullopt;
      req.body.append(in.buffer, eol + 2, *size);
      pos = eol + 2 + *size + 2;
      if (*size == 0) break;
    }
  }
  return req;
}

}  // namespace parlova::testing
