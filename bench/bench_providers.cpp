// A 20,000-token reply streamed from the provider double through each client, its channel and
// the bridge's event stream to a listener, beside reading the same bytes raw from a socket.
// Prints the time per token of both and what the core adds. The reply is never held whole:
// the client forwards each piece as its line completes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ai/providers/chat.h"
#include "ai/providers/provider.h"
#include "support/provider_double.h"
#include "support/test_core.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;
namespace wire = testing::wire;

namespace {

constexpr int kTokens = 20000;

// The whole reply read straight off a socket: what any reader has to pay.
double raw_read_ms(std::uint16_t port, const std::string& path, std::size_t expect_at_least) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  ::send(fd, req.data(), req.size(), 0);
  char buf[65536];
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total < expect_at_least) std::fprintf(stderr, "short raw read\n");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Row {
  const char* name;
  ai::ProviderKind kind;
  const char* path;
  std::string (*format)(const std::vector<std::string>&, bool);
};

}  // namespace

int main() {
  testing::TestCore core;
  testing::ProviderDouble server;
  setenv("PARLOVA_API_BASE", server.base().c_str(), 1);

  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) tokens.push_back(i % 7 == 0 ? " word" : "tok");
  const std::string expected = [&] {
    std::string s;
    for (auto& t : tokens) s += t;
    return s;
  }();

  const Row rows[] = {
      {"openai", ai::ProviderKind::OpenAi, "/v1/chat/completions", wire::openai_sse},
      {"deepseek", ai::ProviderKind::DeepSeek, "/chat/completions", wire::openai_sse},
      {"gemini", ai::ProviderKind::Gemini, "/v1beta/models/m:streamGenerateContent", wire::gemini_sse},
      {"ollama", ai::ProviderKind::Ollama, "/api/chat", wire::ollama_ndjson},
      {"anthropic", ai::ProviderKind::Anthropic, "/v1/messages", wire::anthropic_sse},
  };
  // One run through our client; `bridge` adds each piece's event on the way to a listener.
  auto through_core = [&](const Row& row, bool bridge) {
    std::optional<testing::EventStream> listener;
    if (bridge) listener.emplace(core.port, "/events?window=main&token=" + core.bridge->token());
    auto t0 = Clock::now();
    ai::ChatRun chat;
    chat.limit = std::chrono::seconds(120);
    if (bridge) chat.on_delta = [&](const std::string& piece) { core.app.emit("bench:delta", Json{{"text", piece}}); };
    auto provider = ai::build_provider_as_given({row.kind, server.base(), "k", "m"});
    std::thread producer([&] {
      auto out = ai::run_chat(provider, {"s", "u", 30000, 0.2f}, chat);
      if (!out.ok || out.text != expected) std::fprintf(stderr, "%s: wrong answer (%s)\n", row.name, out.error.c_str());
      if (bridge) core.app.emit("bench:done", Json::object());
    });
    std::size_t deltas = 0;
    while (listener) {
      auto e = listener->next(std::chrono::seconds(30));
      if (!e || e->name == "bench:done") break;
      if (e->name == "bench:delta") ++deltas;
    }
    producer.join();
    if (bridge && deltas != static_cast<std::size_t>(kTokens)) std::fprintf(stderr, "%s: %zu events\n", row.name, deltas);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  struct Pace {
    const char* title;
    std::size_t piece_bytes;
    std::chrono::milliseconds delay;
    int runs;
  };
  const Pace paces[] = {
      {"as fast as loopback allows", 16 * 1024, std::chrono::milliseconds(0), 5},
      {"paced like a service (a piece every 10 ms)", 0, std::chrono::milliseconds(10), 3},
  };
  for (const auto& pace : paces) {
    std::printf("\n%d-token reply, %s; best of %d runs, microseconds per token\n", kTokens, pace.title, pace.runs);
    std::printf("%-10s %10s %12s %12s %10s\n", "client", "raw read", "client only", "to listener", "added %");
    for (const auto& row : rows) {
      const std::string body = row.format(tokens, true);
      testing::ScriptedReply reply;
      // Paced: 100 pieces, so a run lasts about a second as a real answer would.
      reply.pieces = wire::split_every(body, pace.piece_bytes ? pace.piece_bytes : body.size() / 100 + 1);
      reply.piece_delay = pace.delay;
      server.script(row.path, reply);
      double raw = 1e18, client = 1e18, full = 1e18;
      for (int run = 0; run < pace.runs; ++run) {
        raw = std::min(raw, raw_read_ms(server.port(), row.path, body.size()));
        client = std::min(client, through_core(row, false));
        full = std::min(full, through_core(row, true));
      }
      auto per = [](double ms) { return ms * 1000 / kTokens; };
      std::printf("%-10s %10.3f %12.3f %12.3f %9.1f%%\n", row.name, per(raw), per(client), per(full),
                  (full - raw) / raw * 100);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of the whole benchmark: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
