#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app.h"
#include "commands/command.h"
#include "util/embedded_assets.h"
#include "ipc/bridge.h"
#include "util/json.h"
#include "lib.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace parlova::testing {

// The whole core in-process, in a temporary home, serving on a free loopback port.
struct TestCore {
  TempHome home;
  App app;
  std::unique_ptr<Bridge> bridge;
  std::uint16_t port = 0;

  explicit TestCore(CommandTable table = build_command_table()) {
    create_managed_states(app);
    bridge = std::make_unique<Bridge>(app, std::move(table), embedded_assets());
    register_platform_operations(*bridge);
    port = bridge->start(0);
  }
  ~TestCore() { bridge->stop(); }

  // POST /ipc/<command> with the token; the answer's status and JSON value.
  struct Reply {
    int status;
    Json value;
  };
  Reply invoke(const std::string& command, const Json& args = Json::object(), const std::string& window = "main") {
    auto r = http_request(port, "POST", "/ipc/" + command,
                          {{"X-Parlova-Token", bridge->token()},
                           {"X-Parlova-Window", window},
                           {"Content-Type", "application/json"}},
                          to_json_text(args));
    return {r.status, r.body.empty() ? Json() : parse_json(r.body)};
  }
};

}  // namespace parlova::testing
