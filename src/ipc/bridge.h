#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "commands/command.h"
#include "ipc/assets.h"
#include "ipc/http_server.h"

namespace parlova {

// Serves the embedded front end, the command table, the platform operations and the event
// stream on 127.0.0.1. Every request must carry the launch's secret token; requests from a
// page of any other origin are refused.
class Bridge {
 public:
  Bridge(App& app, CommandTable commands, std::vector<EmbeddedAsset> assets);
  ~Bridge();

  // Starts serving; port 0 picks a free one. Returns the port.
  std::uint16_t start(std::uint16_t port);
  void stop();

  const std::string& token() const { return token_; }
  std::string origin() const;
  // The address a window opens: the page with the token.
  std::string page_address(const std::string& window = "main") const;

  // Platform operations ("plugin:<group>|<operation>") the pages may call, when the access
  // table admits them.
  void add_platform_operation(std::string name, CommandBody body);

 private:
  void handle(const HttpRequest& req, HttpExchange& ex);
  void handle_ipc(const HttpRequest& req, HttpExchange& ex, const std::string& name);
  void handle_emit(const HttpRequest& req, HttpExchange& ex, const std::string& name);
  void handle_events(const HttpRequest& req, HttpExchange& ex);
  void handle_page(const HttpRequest& req, HttpExchange& ex);
  // Recordings' audio for the page's audio element, with byte ranges.
  void handle_asset(const HttpRequest& req, HttpExchange& ex);
  bool token_matches(const std::string& candidate) const;
  bool page_cookie_matches(const HttpRequest& req) const;

  App& app_;
  CommandTable commands_;
  std::map<std::string, CommandSpec, std::less<>> platform_ops_;
  std::map<std::string, EmbeddedAsset, std::less<>> assets_;
  std::string token_;
  std::string page_secret_;  // cookie that lets the page load its own scripts and styles
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// The policy sent with every response.
std::string content_security_policy();

// A random secret of `bytes` bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

void register_platform_operations(Bridge& bridge);

}  // namespace parlova
