#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "commands/command.h"
#include "util/embedded_assets.h"
#include "ipc/http_server.h"
#include "ipc/ordered_lane.h"

namespace parlova {

// Serves the embedded front end, the command table, the platform operations and the event
// stream on 127.0.0.1. Every request must carry the launch's secret token and name this
// server as its host (no DNS rebinding); requests from a page of any other origin are
// refused. Bodies are limited per route: 1 MiB for commands, more for the audio routes.
class Bridge {
 public:
  Bridge(App& app, CommandTable commands, std::vector<EmbeddedAsset> assets);
  ~Bridge();

  // Starts serving; port 0 picks a free one. Returns the port.
  std::uint16_t start(std::uint16_t port);
  // Ends the event streams and stops the server: calls under way have `grace` to be
  // answered with their results, the rest are answered 503 (see HttpServer::stop).
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  const std::string& token() const { return token_; }
  // Connections open now, for the benchmark.
  std::size_t connection_count() const { return server_ ? server_->connection_count() : 0; }
  // Calls waiting in, or running through, the lane of the sync commands and the lane of
  // the commands marked Order::Arrival (the settings documents'). Each lane runs its calls
  // one at a time in arrival order; the two lanes run side by side.
  std::size_t ordered_backlog() const { return ordered_->backlog(); }
  std::size_t settings_backlog() const { return settings_->backlog(); }
  std::string origin() const;
  // The address a window opens: the page with the token.
  std::string page_address(const std::string& window = "main") const;

  // Platform operations ("plugin:<group>|<operation>") the pages may call, when the access
  // table admits them.
  void add_platform_operation(std::string name, CommandBody body);

 private:
  // Everything that can refuse a request is judged on its head, before its body is read.
  HeadDecision check_head(const HttpRequest& req) const;
  void handle(HttpRequest req, HttpReply reply);
  void handle_ipc(HttpRequest req, HttpReply reply, const std::string& name);
  void handle_emit(HttpRequest req, HttpReply reply, const std::string& name);
  void handle_events(const HttpRequest& req, const HttpReply& reply);
  void handle_page(const HttpRequest& req, const HttpReply& reply);
  // Recordings' audio for the page's audio element, with byte ranges.
  void handle_asset(const HttpRequest& req, const HttpReply& reply);
  const CommandSpec* find_command(const std::string& name) const;
  bool host_allowed(const std::string& host) const;
  bool token_matches(const std::string& candidate) const;
  bool page_cookie_matches(const HttpRequest& req) const;

  App& app_;
  CommandTable commands_;
  std::map<std::string, CommandSpec, std::less<>> platform_ops_;
  std::map<std::string, EmbeddedAsset, std::less<>> assets_;
  std::string token_;
  std::string page_secret_;  // cookie that lets the page load its own scripts and styles
  std::uint16_t port_ = 0;
  std::shared_ptr<OrderedLane> ordered_;
  std::shared_ptr<OrderedLane> settings_;
  // Pages' events, read and sent on in arrival order away from the server's threads.
  std::shared_ptr<OrderedLane> emits_;
  std::unique_ptr<HttpServer> server_;
};

// The policy sent with every response.
std::string content_security_policy();

// The largest body each route takes.
inline constexpr std::uint64_t kCommandBodyLimit = 1ull << 20;
inline constexpr std::uint64_t kAudioChunkBodyLimit = 8ull << 20;   // write_audio_chunk
inline constexpr std::uint64_t kPcmWindowBodyLimit = 20ull << 20;   // 600 s of 16 kHz PCM and then some
inline constexpr std::uint64_t kUploadBodyLimit = 1ull << 30;       // import_audio_upload
std::uint64_t body_limit_for_command(std::string_view name);

// A random secret of `bytes` bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

void register_platform_operations(Bridge& bridge);

}  // namespace parlova
