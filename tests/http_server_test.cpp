#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/http_server.h"
#include "support/http_client.h"

namespace parlova {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) { return testing::connect_loopback(port); }

void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads until the peer closes or `limit` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  auto deadline = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

HttpResponse text(int status, std::string body) { return {status, {{"Content-Type", "text/plain"}}, std::move(body)}; }

// A server whose head check admits bodies up to 1 KiB, refuses requests carrying
// "X-Refuse", and whose handler echoes the body's size.
struct EchoServer {
  HttpServer server;
  std::uint16_t port;
  explicit EchoServer(HttpServer::Options options = {})
      : server(
            [](const HttpRequest& req) {
              if (!req.header("x-refuse").empty()) return HeadDecision::refuse(text(401, "refused"));
              return HeadDecision::admit(1024);
            },
            [](HttpRequest req, HttpReply reply) { reply.send(text(200, "got " + std::to_string(req.body.size()))); },
            std::move(options)),
        port(server.start(0)) {}
};

TEST(HttpServer, RefusesOnTheHeadWithoutReadingTheBody) {
  EchoServer s;
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  } cases[] = {
      {"refused by the check", "POST /x HTTP/1.1\r\nHost: h\r\nX-Refuse: 1\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"announced body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413"},
      {"chunked body", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    // Only the head is sent: the answer must come without the body and close the connection.
    send_text(fd, c.head);
    bool closed = false;
    std::string reply = read_until_closed(fd, 10s, &closed);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.name << ": " << reply;
    EXPECT_TRUE(closed) << c.name;
    ::close(fd);
  }
  // A body at the limit is read whole.
  int fd = connect_to(s.port);
  send_text(fd, "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'));
  std::string reply = read_until_closed(fd, 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("got 1024"), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, HeadsThatTakeTooLongAreCut) {
  HttpServer::Options options;
  options.header_timeout = 300ms;
  EchoServer s(options);
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 50 ms, for as long as the connection lasts
  } cases[] = {
      {"silent", "", ""},
      {"trickling head", "GET / HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    send_text(fd, c.first);
    bool closed = false;
    auto deadline = Clock::now() + 20s;
    std::size_t at = 0;
    while (!closed && Clock::now() < deadline) {
      if (at < c.trickle.size()) send_text(fd, c.trickle.substr(at++, 1));
      read_until_closed(fd, 50ms, &closed);
    }
    EXPECT_TRUE(closed) << c.name;
    ::close(fd);
  }
}

TEST(HttpServer, IdleConnectionsHoldNoThread) {
  EchoServer s;
  const std::size_t before = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    if (i % 2) send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n");  // half a head
    idle.push_back(fd);
  }
  // A request behind them all is answered, and no thread was started for them.
  int fd = connect_to(s.port);
  send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_until_closed(fd, 20s).find("got 0"), std::string::npos);
  ::close(fd);
  EXPECT_LT(thread_count(), before + 10);
  // The kernel may hand the last connection over before one of the idle ones: give the
  // accept loop a moment to take the rest from the backlog.
  for (int i = 0; i < 200 && s.server.connection_count() < 400u; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(s.server.connection_count(), 400u);
  for (int i : idle) ::close(i);
}

TEST(HttpServer, AnswersLaterFromAnyThreadAndLetsGoAtStop) {
  std::mutex mutex;
  std::vector<HttpReply> waiting;
  auto server = std::make_unique<HttpServer>([](const HttpRequest&) { return HeadDecision::admit(0); },
                                             [&](HttpRequest, HttpReply reply) {
                                               std::lock_guard lock(mutex);
                                               waiting.push_back(std::move(reply));
                                             },
                                             HttpServer::Options{});
  const auto port = server->start(0);
  int answered = connect_to(port), abandoned = connect_to(port);
  send_text(answered, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  send_text(abandoned, "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    {
      std::lock_guard lock(mutex);
      if (waiting.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  HttpReply first = [&] {
    std::lock_guard lock(mutex);
    EXPECT_EQ(waiting.size(), 2u);
    return waiting.at(0);
  }();
  std::thread([first] {
    first.send(text(200, "later"));
    first.send(text(500, "only the first answer counts"));
  }).join();
  // Which connection the first request came on does not matter: one gets "later".
  std::string a = read_until_closed(answered, 200ms) + read_until_closed(abandoned, 200ms);
  EXPECT_NE(a.find("later"), std::string::npos);
  EXPECT_EQ(a.find("only the first"), std::string::npos);

  server->stop();  // the other request still waits: it is let go, not waited for
  HttpReply second = [&] {
    std::lock_guard lock(mutex);
    return waiting.at(1);
  }();
  second.send(text(200, "too late"));  // after the stop: dropped, never a crash
  server.reset();
  second.send(text(200, "still too late"));
  for (int fd : {answered, abandoned}) {
    bool closed = false;
    read_until_closed(fd, 10s, &closed);
    EXPECT_TRUE(closed);
  }
  ::close(answered);
  ::close(abandoned);
}

class SilentStream : public HttpStream {
 public:
  bool read(std::string&) override { return true; }
  void set_waker(std::function<void()>) override {}
  std::string keepalive() override { return ": ping\n\n"; }
};

TEST(HttpServer, QuietStreamsSendKeepalivesAndEndWithTheirPeer) {
  HttpServer::Options options;
  options.stream_keepalive = 100ms;
  HttpServer server([](const HttpRequest&) { return HeadDecision::admit(0); },
                    [](HttpRequest, HttpReply reply) {
                      reply.send_stream(200, {{"Content-Type", "text/event-stream"}}, std::make_shared<SilentStream>());
                    },
                    options);
  const auto port = server.start(0);
  int fd = connect_to(port);
  send_text(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  for (auto deadline = Clock::now() + 20s; got.find(": ping") == std::string::npos && Clock::now() < deadline;) {
    got += read_until_closed(fd, 100ms);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find(": ping"), std::string::npos);
  EXPECT_EQ(got.find("chunked"), std::string::npos);  // the body runs until the connection ends
  ::close(fd);
  // The next keep-alive finds the peer gone and the connection ends.
  for (auto deadline = Clock::now() + 20s; server.connection_count() > 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace parlova
