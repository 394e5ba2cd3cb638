// What reading a request body costs the bridge, for bodies made to be costly: one key
// repeated 8,000 times under a 100 KB key (148 KB), the same repeated 45,000 times (370 KB),
// a megabyte of 95,000 distinct keys, and four of those in flight while a plain call is made.
// Each case runs in a process of its own under a 3 GB address-space limit; it prints the
// answer's status, the time taken and how much the peak resident memory grew.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_core.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string repeats_under_long_key(int repeats) {
  std::string body = "{\"" + std::string(100'000, 'k') + "\":{";
  for (int i = 0; i < repeats; ++i) body += i ? R"(,"a":0)" : R"("a":0)";
  return body + "}}";
}

std::string distinct_keys(int keys) {
  std::string body = "{";
  char key[32];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%05d\":0", i ? "," : "", i);
    body += key;
  }
  return body + "}";
}

std::string request_text(testing::TestCore& core, const std::string& body) {
  return "POST /ipc/get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
         "\r\nX-Parlova-Token: " + core.bridge->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends a whole request on a new connection and reads the answer to its end.
std::string round_trip(std::uint16_t port, const std::string& request, std::atomic<int>* sent = nullptr) {
  int fd = testing::connect_loopback(port);
  if (fd < 0) return "no connection";
  for (std::size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (sent) ++*sent;
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string status_of(const std::string& reply) {
  if (reply.size() < 12) return "no answer";
  auto body = reply.find("\r\n\r\n");
  std::string text = reply.substr(9, 3);
  if (text != "200" && body != std::string::npos) text += " " + reply.substr(body + 4, 60);
  return text;
}

// Runs `measure` in a child under the address-space limit; it prints its own line.
void in_child(const char* label, const std::function<void()>& measure) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{3ull << 30, 3ull << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    measure();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) std::printf("  %-44s the process died (signal %d)\n", label, WTERMSIG(status));
}

void one_body(const char* label, const std::string& body) {
  in_child(label, [&] {
    testing::TestCore core;
    const std::string request = request_text(core, body);
    round_trip(core.port, request_text(core, "{}"));  // warm up
    const long before = peak_rss_kb();
    const auto start = Clock::now();
    const std::string reply = round_trip(core.port, request);
    const double took = seconds_since(start);
    std::printf("  %-44s %7zu B  %8.3f s  peak +%6ld MB  %s\n", label, body.size(), took,
                (peak_rss_kb() - before) / 1024, status_of(reply).c_str());
  });
}

}  // namespace

int main() {
  std::printf("Request bodies read by the bridge (each case in its own process, 3 GB address limit):\n");
  one_body("8,000 repeats under a 100 KB key", repeats_under_long_key(8'000));
  one_body("45,000 repeats under a 100 KB key", repeats_under_long_key(45'000));
  one_body("95,000 distinct keys", distinct_keys(95'000));

  in_child("four of those in flight, then a plain call", [] {
    testing::TestCore core;
    const std::string request = request_text(core, distinct_keys(95'000));
    round_trip(core.port, request_text(core, "{}"));
    const long before = peak_rss_kb();
    const auto start = Clock::now();
    std::atomic<int> sent{0};
    std::vector<std::future<std::pair<std::string, double>>> heavy;
    for (int i = 0; i < 4; ++i) {
      heavy.push_back(std::async(std::launch::async, [&] {
        std::string reply = round_trip(core.port, request, &sent);
        return std::make_pair(reply, seconds_since(start));
      }));
    }
    // Every body sent, and a moment for the server to take them in before the plain call.
    while (sent < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto plain_start = Clock::now();
    const std::string plain = round_trip(core.port, request_text(core, "{}"));
    const double plain_took = seconds_since(plain_start);
    double last = 0;
    std::string statuses;
    for (auto& f : heavy) {
      auto [reply, at] = f.get();
      last = std::max(last, at);
      statuses += status_of(reply) + " ";
    }
    std::printf("  %-44s plain call %8.3f s (%s); all four answered after %.3f s (%s); peak +%ld MB\n",
                "four of 95,000 keys in flight, plain call", plain_took, status_of(plain).c_str(), last,
                statuses.c_str(), (peak_rss_kb() - before) / 1024);
  });
  return 0;
}
